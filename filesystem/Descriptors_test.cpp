#include "filesystem/Descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/FileSystem.h"
#include "filesystem/OpenedFile.h"
#include "tests/support/Deadline.h"
#include "tests/support/FewDescriptors.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace std::chrono_literals;
using FileSystem::CountedFd;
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

// An open short of descriptors while nothing of ours is open takes kIdleTries idle
// tries; once kIdleRuns opens in a row have used theirs up, later ones give up at
// once, until an open of ours succeeds. Counted through the pause seam, which stands
// in for the wait before each idle try, one open that keeps failing at a time.
TEST(DescriptorGateTest, GivesUpAtOnceAfterIdleRunsUntilAnOpenSucceeds) {
  static int pauses;
  DescriptorGate::setIdlePauseForTesting([] { ++pauses; });
  DescriptorGate& gate = DescriptorGate::instance();
  constexpr int kFull = DescriptorGate::kIdleTries;
  struct Step {
    const char* name;
    bool openedBefore;  // one of ours opened (and closed) before this failing open
    int pauses;         // the idle tries this open takes
  };
  const Step steps[] = {
      {"after an open succeeded", true, kFull},
      {"the second in a row", false, kFull},
      {"an open between starts the run again", true, kFull},
      {"the second of the new run", false, kFull},
      {"the third", false, kFull},
      {"the fourth gives up at once", false, 0},
      {"so does the fifth", false, 0},
      {"and the sixth", false, 0},
      {"an open of ours brings the idle tries back", true, kFull},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.openedBefore) {
      gate.opened();
      gate.closed();
    }
    pauses = 0;
    uint64_t mark = DescriptorGate::kNoMark;
    int idleTries = 0;
    int tries = 0;
    while (gate.retryAfterFull(mark, idleTries, false) && ++tries <= 2 * kFull) {
    }
    EXPECT_EQ(pauses, step.pauses);
    EXPECT_EQ(idleTries, step.pauses);
  }
  gate.opened();  // leaves no run behind for later tests
  gate.closed();
  DescriptorGate::setIdlePauseForTesting(nullptr);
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

// Only a CountedFd that holds a descriptor counts a close when reset: an empty one
// and a moved-from one count nothing, or a thread short of descriptors would try
// again for nothing, or stop waiting while one of ours is still open. Seen through
// waitAfterFull with none of ours open: false at once unless a close was counted.
TEST(CountedFdTest, OnlyAHeldDescriptorCountsItsClose) {
  ScratchDir dir;
  const std::string file = dir.write("f.txt", "x");
  DescriptorGate& gate = DescriptorGate::instance();
  uint64_t mark = DescriptorGate::kNoMark;
  ASSERT_TRUE(gate.waitAfterFull(mark));
  ASSERT_FALSE(gate.waitAfterFull(mark)) << "nothing of ours is open";
  {
    CountedFd empty;
    empty.reset();
  }
  EXPECT_FALSE(gate.waitAfterFull(mark)) << "an empty CountedFd counted a close";

  int err = 0;
  CountedFd opened(file, err);
  ASSERT_TRUE(opened.valid()) << err;
  CountedFd moved(std::move(opened));
  EXPECT_FALSE(opened.valid());  // NOLINT(bugprone-use-after-move): moved-from state
  moved.reset();
  EXPECT_TRUE(gate.waitAfterFull(mark)) << "the close was not counted";
  opened.reset();  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(gate.waitAfterFull(mark)) << "a moved-from CountedFd counted a close";
}

// With the process out of descriptors, opening a directory (DirectoryStream), a
// file (CountedFd) or a directory's path descriptor waits while one of ours is open,
// and succeeds once it closes. The test closes ours only once the opener waits, so
// the wait always happens.
TEST(DescriptorWaitTest, OpenOutOfDescriptorsWaitsForOneOfOursToClose) {
  ScratchDir dir;
  const std::string file = dir.write("f.txt", "x");
  // Opened before the limit is lowered, and kept: not one of those the opens wait for.
  DirectoryStream listed = DirectoryStream::open(dir.path());
  ASSERT_TRUE(listed.isOpen());
  listed.keep();
  struct Case {
    const char* name;
    bool opensFile;
    std::function<bool()> open;  // whether the open succeeded
  };
  const Case cases[] = {
      {"a directory", false,
       [&] { return FileSystem::DirectoryStream::open(dir.path()).isOpen(); }},
      {"a file", true,
       [&] {
         int err = 0;
         return CountedFd(file, err).valid();
       }},
      {"a directory's path descriptor", false, [&] { return listed.pathDescriptor().valid(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = swarmtest::runInChild([&] {
      std::atomic<bool> go{false};
      std::atomic<int> opened{-1};
      std::atomic<bool> finish{false};
      // Runs while the limit is low, but starts and ends while it is not: starting and
      // ending a thread may need descriptors (so do the sanitizers' checks).
      std::thread opener([&] {
        while (!go) std::this_thread::sleep_for(1ms);
        opened = c.open() ? 1 : 0;
        while (!finish) std::this_thread::sleep_for(1ms);
      });
      struct rlimit before;
      int result = swarmtest::leaveOneDescriptor(before) ? 0 : 10;
      // The last descriptor: a directory of ours for the file's open, a file of ours
      // for the directory's, so that both kinds count their close.
      FileSystem::DirectoryStream heldDirectory;
      CountedFd heldFile;
      if (result == 0) {
        int err = 0;
        if (c.opensFile)
          heldDirectory = FileSystem::DirectoryStream::open(dir.path());
        else
          heldFile = CountedFd(file, err);
        if (!heldDirectory.isOpen() && !heldFile.valid()) result = 11;
      }
      go = true;
      // An open that ends before anything closed did not wait.
      if (result == 0 && (!swarmtest::waitUntil([&] {
                            return DescriptorGate::instance().waiting() > 0 || opened >= 0;
                          }) ||
                          opened >= 0))
        result = 12;
      heldDirectory = FileSystem::DirectoryStream();
      heldFile.reset();
      while (opened < 0) std::this_thread::sleep_for(1ms);
      ::setrlimit(RLIMIT_NOFILE, &before);
      finish = true;
      opener.join();
      if (result == 0 && opened != 1) result = 13;
      return result;
    });
    EXPECT_EQ(code, 0) << "10: cannot lower the limit, 11: no descriptor left, 12: the open did "
                          "not wait, 13: the open failed after the close";
  }
}

// With the descriptor table full of others' descriptors and none of ours open, the
// opens of a file and of a directory go by the gate: three in a row take their idle
// tries, the next ones give up at once, and once a descriptor is free, an open that
// succeeds brings the idle tries back. The pause seam counts the tries.
TEST(DescriptorWaitTest, OpensInATableFullOfOthersGiveUpAtOnceAfterThreeRuns) {
  ScratchDir dir;
  const std::string file = dir.write("f.txt", "x");
  struct Case {
    const char* name;
    std::function<bool()> open;  // whether the open succeeded
  };
  const Case cases[] = {
      {"a file",
       [&] {
         int err = 0;
         return CountedFd(file, err).valid();
       }},
      {"a directory", [&] { return FileSystem::DirectoryStream::open(dir.path()).isOpen(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = swarmtest::runInChild([&] {
      static int pauses;
      DescriptorGate::setIdlePauseForTesting([] { ++pauses; });
      if (!c.open()) return 10;  // starts with no run of idle opens
      struct rlimit before;
      if (!swarmtest::leaveOneDescriptor(before)) return 11;
      int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the last one, not ours
      if (other < 0) return 11;
      constexpr int kFull = DescriptorGate::kIdleTries;
      const int expected[] = {kFull, kFull, kFull, 0, 0, 0};
      for (int pausesOfOpen : expected) {
        pauses = 0;
        if (c.open()) return 12;
        if (pauses != pausesOfOpen) return pausesOfOpen == 0 ? 13 : 14;
      }
      ::close(other);
      if (!c.open()) return 15;
      other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      pauses = 0;
      if (other < 0 || c.open()) return 12;
      if (pauses != kFull) return 16;
      ::close(other);
      ::setrlimit(RLIMIT_NOFILE, &before);
      return 0;
    });
    EXPECT_EQ(code, 0) << "10: cannot open, 11: cannot fill the table, 12: an open succeeded in "
                          "a full table, 13: an open after three runs paused, 14: an open did "
                          "not take its idle tries, 15: an open failed with a descriptor free, "
                          "16: a success did not bring the idle tries back";
  }
}

// Descriptor 0 is a descriptor like any other: with standard input closed, the
// directory or the file opened first gets it and is opened and read as usual.
TEST(DescriptorZeroTest, ADirectoryOrFileOnDescriptorZeroIsOpen) {
  ScratchDir dir;
  const std::string file = dir.write("f.txt", "x");
  const int code = swarmtest::runInChild([&] {
    ::close(STDIN_FILENO);
    struct stat st;
    {
      FileSystem::DirectoryStream stream = FileSystem::DirectoryStream::open(dir.path());
      if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISDIR(st.st_mode)) return 10;
      if (!stream.isOpen()) return 11;
      if (stream.read().files != std::vector<std::string>{"f.txt"}) return 12;
    }
    int err = 0;
    CountedFd opened(file, err);
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 10;
    if (!opened.valid() || opened.get() != STDIN_FILENO) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10: descriptor 0 went elsewhere, 11: the directory is not open, 12: it "
                        "lists nothing, 13: the file is not open";
}

}  // namespace
