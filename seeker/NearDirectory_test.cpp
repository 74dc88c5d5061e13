#include "seeker/NearDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ScratchDir.h"

namespace {

using seeker::NearDirectory;
using swarmtest::ScratchDir;

// The components the searcher's own directory opens resolve, counted through the
// opener seam: what the kernel walks for them.
size_t resolved = 0;
size_t opens = 0;

FileSystem::DirectoryStream countingOpen(int base, std::string_view rel) {
  ++opens;
  resolved += static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
  return FileSystem::DirectoryStream::openBeneath(base, rel);
}

// A chain of `levels` directories "d" below a scratch directory with a file in each,
// and the root that a feed would hand out with them.
struct Chain {
  explicit Chain(int levels)
      : files(swarmtest::makeDeepChain(dir.path(), "d", levels, "f.txt", "needle\n")),
        fd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        root{fd, dir.path() + "/"} {}
  ~Chain() { ::close(fd); }
  ScratchDir dir;
  std::vector<std::string> files;  // shallowest first
  int fd;
  FileSystem::Root root;
};

// Whether `path`, opened below the answer of rootFor, is the file at `path`.
bool opensTheFile(const std::string& path, const FileSystem::Root* root) {
  int err = 0;
  FileSystem::CountedFd fd(path, err, root);
  struct stat opened {
  }, named{};
  return fd.valid() && ::fstat(fd.get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// One searcher taking every `stride`-th file of a deep chain, shallowest first, as
// it would among `stride` searchers: each deep file opens the right file, and the
// components resolved grow with the depth, not with its square (every file opened
// below the root would resolve its whole depth again).
TEST(NearDirectoryTest, DeepFilesResolveAFewComponentsEach) {
  constexpr int kLevels = 120;
  Chain chain(kLevels);
  for (size_t stride : {size_t{1}, size_t{4}, size_t{15}}) {
    SCOPED_TRACE("every " + std::to_string(stride) + " files");
    resolved = opens = 0;
    NearDirectory near(&countingOpen);
    size_t deep = 0;
    for (size_t i = 0; i < chain.files.size(); i += stride) {
      const std::string& path = chain.files[i];
      const FileSystem::Root* root = near.rootFor(path, &chain.root);
      ASSERT_TRUE(opensTheFile(path, root)) << path;
      if (i < NearDirectory::kFar) {
        EXPECT_EQ(root, &chain.root) << "a shallow file is opened below the root";
      } else {
        EXPECT_NE(root, &chain.root);
        ++deep;
      }
    }
    EXPECT_EQ(opens, deep);
    // The first deep directory is opened below the root, each later one below the one
    // before: at most `stride` components each.
    EXPECT_LE(resolved, NearDirectory::kFar + stride * deep);
  }
}

// What is left to the root: a path not below it, a shallow path, no root or a root
// without a descriptor; the same directory twice opens once; reset() lets go.
TEST(NearDirectoryTest, WhatIsLeftToTheRootAndWhatIsReused) {
  Chain chain(40);
  resolved = opens = 0;
  NearDirectory near(&countingOpen);
  const std::string& deep = chain.files[30];
  FileSystem::Root none{-1, chain.root.path};
  EXPECT_EQ(near.rootFor("/elsewhere/" + deep, &chain.root), &chain.root);
  EXPECT_EQ(near.rootFor(chain.files[3], &chain.root), &chain.root);
  EXPECT_EQ(near.rootFor(deep, nullptr), nullptr);
  EXPECT_EQ(near.rootFor(deep, &none), &none);
  EXPECT_EQ(opens, 0u);
  const FileSystem::Root* first = near.rootFor(deep, &chain.root);
  const std::string sibling = deep.substr(0, deep.rfind('/') + 1) + "other.txt";
  EXPECT_EQ(near.rootFor(sibling, &chain.root), first);
  EXPECT_EQ(opens, 1u);
  near.reset();
  EXPECT_NE(near.rootFor(deep, &chain.root), &chain.root);
  EXPECT_EQ(opens, 2u);
  EXPECT_EQ(resolved, 2u * 30u) << "after reset() the directory is opened below the root";
}

// A directory on the way swapped for a link after the walk listed it: the link is not
// followed, neither from the directory held nor from the root, and the file does not
// open.
TEST(NearDirectoryTest, ALinkSwappedInOnTheWayIsNotFollowed) {
  Chain chain(40);
  ScratchDir outside;
  const std::string& held = chain.files[20];
  const std::string& later = chain.files[30];
  NearDirectory near;
  ASSERT_TRUE(opensTheFile(held, near.rootFor(held, &chain.root)));
  // Level 25 of the chain becomes a link to a copy of the rest of it.
  const std::string level25 = later.substr(0, chain.root.path.size() + 2 * 25 - 1);
  ASSERT_EQ(::rename(level25.c_str(), outside.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("moved").c_str(), level25.c_str()), 0);
  const FileSystem::Root* root = near.rootFor(later, &chain.root);
  int err = 0;
  FileSystem::CountedFd fd(later, err, root);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << err;
}

}  // namespace
