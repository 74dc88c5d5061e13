#include "filesystem/Descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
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
    EXPECT_TRUE(swarmtest::waitUntil([&] {
      return gate.waitersForTesting() == 1 || waiter.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "did not wait";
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

// Runs `body` in a child process and returns its exit code (-1 when it died).
int inChild(const std::function<int()>& body) {
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lowers the soft descriptor limit so that exactly one more descriptor can be
// opened; answers the limit to restore.
bool leaveOneDescriptor(struct rlimit& before) {
  if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return false;
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  // Descriptors are allocated lowest first: the probe's number is the lowest free one.
  struct rlimit limit = before;
  limit.rlim_cur = static_cast<rlim_t>(probe + 1);
  ::close(probe);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// With the process out of descriptors, a scan waits while one of ours is open and
// goes on once it closes; with none of ours open, the scan fails at once with the
// errno, which the searcher turns into an error entry.
TEST(TextScannerDescriptorTest, OutOfDescriptorsWaitsForOursThenFails) {
  ScratchDir dir;
  dir.write("f.txt", "needle\n");
  const std::string file = dir.path() + "/f.txt";
  int code = inChild([&] {
    FileSystem::TextScanner scanner("needle");
    DirectoryStream held;
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::atomic<bool> scanned{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> finish{false};
    // Runs while the limit is low, but starts and ends while it is not: starting and
    // ending a thread may need descriptors (so do the sanitizers' checks). Closes
    // ours once the scan waits for that (or has ended without waiting).
    std::thread closer([&] {
      started = true;
      while (!go) std::this_thread::sleep_for(1ms);
      while (DescriptorGate::instance().waitersForTesting() == 0 && !scanned)
        std::this_thread::sleep_for(1ms);
      held = DirectoryStream();
      closed = true;
      while (!finish) std::this_thread::sleep_for(1ms);
    });
    while (!started) std::this_thread::sleep_for(1ms);
    struct rlimit before;
    int result = leaveOneDescriptor(before) ? 0 : 10;
    if (result == 0) {
      held = DirectoryStream::open(dir.path());  // the last descriptor
      if (!held.isOpen()) result = 11;
    }
    go = true;
    if (result == 0 && scanner.scanFile(file).outcome != FileSystem::ScanOutcome::found)
      result = 12;  // did not wait for the closer
    scanned = true;
    while (result == 0 && !closed) std::this_thread::sleep_for(1ms);
    if (result == 0 && ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) result = 13;
    if (result == 0) {
      // The last descriptor is taken, and not by us.
      FileSystem::ScanResult failed = scanner.scanFile(file);
      if (failed.outcome != FileSystem::ScanOutcome::readError || failed.error != EMFILE)
        result = 14;
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    finish = true;
    closer.join();
    return result;
  });
  EXPECT_EQ(code, 0) << "10: cannot lower the limit, 11: no descriptor left, 12: the scan did "
                        "not wait, 14: the scan did not fail with EMFILE";
}

}  // namespace
