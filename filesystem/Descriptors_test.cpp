#include "filesystem/Descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/FileSystem.h"
#include "tests/support/Deadline.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace std::chrono_literals;
using FileSystem::DescriptorGate;
using FileSystem::DirectoryStream;
using swarmtest::kHangLimit;
using swarmtest::ScratchDir;

// waitAfterFull: true at once after the first failure and whenever one of ours
// closed since the last call; otherwise false at once when none of ours is open,
// and else it waits for a close, or for the last of ours to be kept open for long
// (then there is nothing left to wait for).
TEST(DescriptorGateTest, WaitsOnlyWhileOneOfOursMayClose) {
  DescriptorGate& gate = DescriptorGate::instance();

  uint64_t mark = DescriptorGate::kNoMark;
  EXPECT_TRUE(gate.waitAfterFull(mark)) << "the first failure is tried again";
  EXPECT_FALSE(gate.waitAfterFull(mark)) << "nothing of ours is open";

  gate.opened();
  mark = DescriptorGate::kNoMark;
  EXPECT_TRUE(gate.waitAfterFull(mark));
  gate.opened();
  gate.closed();
  EXPECT_TRUE(gate.waitAfterFull(mark)) << "one closed since the last call";
  gate.closed();

  struct Case {
    const char* name;
    bool (*end)(DescriptorGate&);  // what the other thread does; whether that frees one
  };
  const Case cases[] = {
      {"a close",
       [](DescriptorGate& g) {
         g.closed();
         return true;
       }},
      {"the last one kept",
       [](DescriptorGate& g) {
         g.kept();
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate.opened();
    mark = DescriptorGate::kNoMark;
    ASSERT_TRUE(gate.waitAfterFull(mark));
    auto waiter = std::async(std::launch::async, [&] { return gate.waitAfterFull(mark); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout) << "did not wait";
    bool frees = c.end(gate);
    ASSERT_EQ(waiter.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(waiter.get(), frees);
    if (!frees) gate.keptClosed();
  }
  mark = DescriptorGate::kNoMark;
  EXPECT_TRUE(gate.waitAfterFull(mark));
  EXPECT_FALSE(gate.waitAfterFull(mark));
}

// The errno of a failed open, the errno of a failed listing after the entries read
// before it, and the seam that injects both.
TEST(DirectoryStreamErrorTest, FailuresKeepTheirErrno) {
  ScratchDir dir;
  dir.write("d/f.txt", "x");
  dir.write("d/sub/g.txt", "x");
  dir.write("file", "x");
  ASSERT_EQ(::symlink("d", (dir.path() + "/link").c_str()), 0);

  DirectoryStream top = DirectoryStream::open(dir.path());
  ASSERT_TRUE(top.isOpen());
  EXPECT_EQ(top.openError(), 0);
  struct Case {
    const char* what;
    DirectoryStream stream;
    int err;
  };
  Case cases[] = {
      {"missing by path", DirectoryStream::open(dir.path() + "/missing"), ENOENT},
      {"a file by path", DirectoryStream::open(dir.path() + "/file"), ENOTDIR},
      {"a missing child", top.openChild("missing"), ENOENT},
      {"a file as child", top.openChild("file"), ENOTDIR},
      // Not followed: with O_DIRECTORY the kernel answers ENOTDIR for a link.
      {"a link as child", top.openChild("link"), ENOTDIR},
      {"a child of a closed stream", DirectoryStream().openChild("d"), EBADF},
      {"a child", top.openChild("d"), 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.stream.isOpen(), c.err == 0);
    EXPECT_EQ(c.stream.openError(), c.err);
    std::vector<std::string> names;
    EXPECT_EQ(c.stream.forEachEntry([&](std::string_view n, bool) { names.emplace_back(n); }), 0);
    EXPECT_EQ(names.size(), c.err == 0 ? 2u : 0u);
  }

  static int calls;
  calls = 0;
  FileSystem::setDirectoryFaultHook([](std::string_view name, FileSystem::DirectoryStep step) {
    ++calls;
    if (name == "d" && step == FileSystem::DirectoryStep::read) return EIO;
    if (name == "sub" && step == FileSystem::DirectoryStep::open) return ESTALE;
    return 0;
  });
  DirectoryStream d = DirectoryStream::open(dir.path() + "/d/");
  ASSERT_TRUE(d.isOpen());
  std::vector<std::string> names;
  EXPECT_EQ(d.forEachEntry([&](std::string_view n, bool) { names.emplace_back(n); }), EIO);
  EXPECT_EQ(names.size(), 2u) << "the entries read before the failure";
  EXPECT_EQ(d.read().files, std::vector<std::string>{"f.txt"});
  DirectoryStream sub = d.openChild("sub");
  EXPECT_FALSE(sub.isOpen());
  EXPECT_EQ(sub.openError(), ESTALE);
  FileSystem::setDirectoryFaultHook(nullptr);
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(d.openChild("sub").isOpen());
}

}  // namespace
