#include "index/Folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ScratchDir.h"

namespace {

using swarmindex::CheckedFolder;
using swarmindex::ExpectedFile;
using swarmindex::FileId;
using swarmtest::ScratchDir;

FileId idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Which folders are taken: the modes of the folder and of the directory above it
// decide, whoever runs the test.
TEST(FolderTest, FolderAndTheDirectoriesAboveItMustBeClosedToOthers) {
  struct Case {
    const char* name;
    mode_t parentMode;
    mode_t folderMode;
    const char* refusal;  // null: taken
  };
  const std::vector<Case> cases = {
      {"closed", 0755, 0700, nullptr},
      {"readable by others", 0755, 0755, nullptr},
      {"a folder its group may write", 0755, 0770, "may be written by others"},
      {"a folder anyone may write", 0755, 0703, "may be written by others"},
      {"a parent anyone may write", 0777, 0700, "which others may write to"},
      {"a parent its group may write", 0775, 0700, "which others may write to"},
      {"a sticky parent anyone may write", 01777, 0700, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp("folder-modes");
    const std::string parent = tmp.mkdir("parent");
    const std::string folder = tmp.mkdir("parent/store");
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    CheckedFolder at;
    std::string why;
    const bool taken = swarmindex::openFolder(folder, false, at, why);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(taken) << why;
      EXPECT_TRUE(at.id == idOf(folder));
    } else {
      EXPECT_FALSE(taken);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

// A folder named through a link is resolved once and checked where it is; a
// missing one is made (with its parent) only when asked to.
TEST(FolderTest, LinkedFolderIsResolvedAndMissingOneMadeOnRequest) {
  ScratchDir tmp("folder-paths");
  const std::string real = tmp.mkdir("real");
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), tmp.file("link").c_str()), 0);
  CheckedFolder at;
  std::string why;
  ASSERT_TRUE(swarmindex::openFolder(tmp.file("link"), false, at, why)) << why;
  EXPECT_TRUE(at.id == idOf(real));
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(real.c_str(), resolved), nullptr);
  EXPECT_EQ(at.path, resolved);

  bool missing = false;
  CheckedFolder none;
  EXPECT_FALSE(swarmindex::openFolder(tmp.file("new/store"), false, none, why, &missing));
  EXPECT_TRUE(missing);
  CheckedFolder made;
  ASSERT_TRUE(swarmindex::openFolder(tmp.file("new/store"), true, made, why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("new/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // No more than the folder and its parent.
  EXPECT_FALSE(swarmindex::openFolder(tmp.file("a/b/c"), true, none, why));
  EXPECT_NE(::stat(tmp.file("a").c_str(), &st), 0);
}

// The files open in the process are compared with the ones checked: one put in the
// place of a checked file, under its name, is found out, and so is a checked file
// that is not open at all.
TEST(FolderTest, OpenFilesMustBeTheOnesChecked) {
  ScratchDir tmp("folder-open");
  const std::string dir = tmp.mkdir("store");
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  CheckedFolder at;
  std::string why;
  ASSERT_TRUE(swarmindex::openFolder(dir, false, at, why)) << why;
  tmp.write("store/s.db", "x");
  ASSERT_EQ(::chmod(tmp.file("store/s.db").c_str(), 0600), 0);
  bool present = false;
  FileId checked;
  ASSERT_TRUE(swarmindex::checkStoreFile(at, "s.db", present, checked, why)) << why;
  ASSERT_TRUE(present);

  const int fd = ::open(tmp.file("store/s.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(swarmindex::openFilesAre(at, {{"s.db", checked, true}}, why)) << why;
  EXPECT_FALSE(swarmindex::openFilesAre(at, {{"s.db", checked, true}, {"s.db-wal", {}, true}},
                                        why));
  EXPECT_NE(why.find("not open"), std::string::npos) << why;
  ::close(fd);

  // Replaced between the check and the open.
  tmp.write("store/other", "y");
  ASSERT_EQ(::rename(tmp.file("store/other").c_str(), tmp.file("store/s.db").c_str()), 0);
  const int replaced = ::open(tmp.file("store/s.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(replaced, 0);
  EXPECT_FALSE(swarmindex::openFilesAre(at, {{"s.db", checked, true}}, why));
  EXPECT_NE(why.find("changed while it was opened"), std::string::npos) << why;
  ::close(replaced);
}

}  // namespace
