// The system calls that one scan of a small file makes, traced with ptrace in a
// forked child: what each kind of file costs, and that the scan keeps what its opening
// and reading promise (no link followed, no read of what is not a regular file, no
// read past the size seen at fstat, a size-less procfs file read to its end).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filesystem/OpenedFile.h"
#include "filesystem/UniqueFd.h"
#include "filesystem/internal/Posix.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SyscallTrace.h"
#include "textsearch/TextScanner.h"

namespace {

using FileSystem::ScanOutcome;
using FileSystem::TextScanner;
using swarmtest::ScratchDir;

// One block of the scanner: the small files below fit in it.
constexpr size_t kBlock = 4096;

// What happens to the file between the scan's fstat and its first read.
enum class AfterStat { nothing, grows, isCut };

struct Case {
  const char* name;
  // Puts the file in place in the case's own directory, `dir`; the scan opens `rel`
  // there.
  std::function<void(const std::string& dir)> setup;
  const char* rel;
  AfterStat afterStat;
  std::vector<std::string> calls;
  int openError;   // 0: the open succeeds
  long bytesRead;  // what the reads add up to
  ScanOutcome outcome;
};

const char* outcomeName(int exitCode) {
  switch (static_cast<ScanOutcome>(exitCode)) {
    case ScanOutcome::found: return "found";
    case ScanOutcome::notFound: return "not found";
    case ScanOutcome::cannotOpen: return "cannot open";
    case ScanOutcome::readError: return "read error";
    case ScanOutcome::stopped: return "stopped";
  }
  return "no outcome";
}

const char* outcomeName(ScanOutcome outcome) { return outcomeName(static_cast<int>(outcome)); }

std::vector<std::string> names(const std::vector<long>& calls) {
  std::vector<std::string> out;
  for (long nr : calls) out.push_back(swarmtest::syscallName(nr));
  return out;
}

// How a traced child ended, for a failure's message.
std::string ended(const swarmtest::TracedCalls& t) {
  if (t.signal != 0) return std::string("the child was killed by ") + ::strsignal(t.signal);
  return "the child exited with " + std::to_string(t.exitCode);
}

class SyscallSequenceTest : public ::testing::Test {
 protected:
  // One scanner for the traced scans, warmed up in this process (its block buffer
  // allocated, the way of opening below a root probed), so that each forked child
  // starts from the state a searcher is in after its first file.
  void SetUp() override {
    scratchFd_ = FileSystem::posix::openDirectoryAt(AT_FDCWD, dir_.path().c_str());
    ASSERT_TRUE(scratchFd_.valid());
    procFd_ = FileSystem::posix::openDirectoryAt(AT_FDCWD, "/proc");
    scratch_ = FileSystem::Root{scratchFd_.get(), dir_.path() + "/"};
    proc_ = FileSystem::Root{procFd_.get(), "/proc/"};
    scanner_.setRoot(&scratch_);
    ASSERT_EQ(scanner_.scanFile(dir_.write("warm", "warm needle\n")).outcome, ScanOutcome::found);
    if (FileSystem::posix::opensByComponents())
      GTEST_SKIP() << "this kernel opens below a root component by component, not with openat2";
  }

  // Traces the scan of `path` below `root`, calling `afterCall` after each call.
  swarmtest::TracedCalls trace(const std::string& path, const FileSystem::Root& root,
                               const swarmtest::AfterCall& afterCall = {}) {
    return swarmtest::traceCalls(
        [&] {
          scanner_.setRoot(&root);
          swarmtest::markTrace();
          const FileSystem::ScanResult r = scanner_.scanFile(path);
          swarmtest::markTrace();
          return static_cast<int>(r.outcome);
        },
        afterCall);
  }

  ScratchDir dir_;
  FileSystem::UniqueFd scratchFd_;
  FileSystem::UniqueFd procFd_;
  FileSystem::Root scratch_;
  FileSystem::Root proc_;
  TextScanner scanner_{"needle", kBlock};
};

TEST_F(SyscallSequenceTest, OneSmallFileByKind) {
  using swarmtest::writeFile;
  const std::string noText(kBlock - 1, 'x');
  const Case cases[] = {
      {"regular, with the text", [](const std::string& d) { writeFile(d + "/f", "one\nneedle\n"); },
       "f", AfterStat::nothing, {"openat2", "fstat", "read", "close"}, 0, 11,
       ScanOutcome::found},
      // The size seen at fstat ends the reading: no read that would report the end.
      {"regular, without the text", [](const std::string& d) { writeFile(d + "/f", "one\ntwo\n"); },
       "f", AfterStat::nothing, {"openat2", "fstat", "read", "close"}, 0, 8,
       ScanOutcome::notFound},
      {"regular, three blocks, without the text",
       [](const std::string& d) { writeFile(d + "/f", std::string(3 * kBlock, 'y')); }, "f",
       AfterStat::nothing, {"openat2", "fstat", "read", "read", "read", "close"}, 0,
       3 * kBlock, ScanOutcome::notFound},
      // Size 0 says nothing (procfs reports it too): read to the end.
      {"empty", [](const std::string& d) { writeFile(d + "/f", ""); }, "f", AfterStat::nothing,
       {"openat2", "fstat", "read", "close"}, 0, 0, ScanOutcome::notFound},
      {"vanished before the open",
       [](const std::string& d) {
         writeFile(d + "/f", "needle\n");
         ASSERT_EQ(::unlink((d + "/f").c_str()), 0);
       },
       "f", AfterStat::nothing, {"openat2"}, ENOENT, 0, ScanOutcome::cannotOpen},
      {"replaced by a symbolic link",
       [](const std::string& d) {
         writeFile(d + "/target", "needle\n");
         ASSERT_EQ(::symlink("target", (d + "/f").c_str()), 0);
       },
       "f", AfterStat::nothing, {"openat2"}, ELOOP, 0, ScanOutcome::cannotOpen},
      {"a directory on the path replaced by a symbolic link",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir((d + "/real").c_str(), 0755), 0);
         writeFile(d + "/real/f", "needle\n");
         ASSERT_EQ(::symlink("real", (d + "/sub").c_str()), 0);
       },
       "sub/f", AfterStat::nothing, {"openat2"}, ELOOP, 0, ScanOutcome::cannotOpen},
      // Opened without waiting for a writer, and never read.
      {"a FIFO in its place",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/f").c_str(), 0644), 0); }, "f",
       AfterStat::nothing, {"openat2", "fstat", "close"}, 0, 0, ScanOutcome::cannotOpen},
      {"a directory in its place",
       [](const std::string& d) { ASSERT_EQ(::mkdir((d + "/f").c_str(), 0755), 0); }, "f",
       AfterStat::nothing, {"openat2", "fstat", "close"}, 0, 0, ScanOutcome::cannotOpen},
      // The text comes in past the size seen at fstat: not read.
      {"grown after the fstat", [&](const std::string& d) { writeFile(d + "/f", noText + "\n"); },
       "f", AfterStat::grows, {"openat2", "fstat", "read", "close"}, 0, kBlock,
       ScanOutcome::notFound},
      // The read finds the end at once: read whole, no error.
      {"cut to nothing after the fstat",
       [](const std::string& d) { writeFile(d + "/f", "one\nneedle\n"); }, "f", AfterStat::isCut,
       {"openat2", "fstat", "read", "close"}, 0, 0, ScanOutcome::notFound},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caseDir = dir_.mkdir("case" + std::to_string(index++));
    c.setup(caseDir);
    if (HasFatalFailure()) return;
    const std::string file = caseDir + "/f";
    bool statSeen = false;
    const swarmtest::TracedCalls t = trace(caseDir + "/" + c.rel, scratch_, [&](long nr, long) {
      if (statSeen || swarmtest::syscallName(nr) != "fstat") return;
      statSeen = true;
      if (c.afterStat == AfterStat::grows) {
        const FileSystem::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "needle\n", 7), 7);
      } else if (c.afterStat == AfterStat::isCut) {
        ASSERT_EQ(::truncate(file.c_str(), 0), 0);
      }
    });
    if (!t.traced) GTEST_SKIP() << "cannot trace a child here: " << t.why;
    EXPECT_EQ(names(t.calls), c.calls);
    if (!t.marked) {
      ADD_FAILURE() << "the scan did not end: " << ended(t);
      continue;
    }
    EXPECT_STREQ(outcomeName(t.exitCode), outcomeName(c.outcome));
    ASSERT_EQ(t.results.size(), t.calls.size());
    ASSERT_FALSE(t.results.empty());
    EXPECT_EQ(t.results.front() < 0 ? -t.results.front() : 0, c.openError);
    long read = 0;
    for (size_t i = 0; i < t.calls.size(); ++i)
      if (swarmtest::syscallName(t.calls[i]) == "read") read += t.results[i];
    EXPECT_EQ(read, c.bytesRead);
  }
}

// A procfs file reports size 0 whatever it holds: it is read until a read finds the end.
TEST_F(SyscallSequenceTest, ProcfsFileIsReadToItsEnd) {
  if (!procFd_.valid()) GTEST_SKIP() << "no /proc here";
  const swarmtest::TracedCalls t = trace("/proc/version", proc_);
  if (!t.traced) GTEST_SKIP() << "cannot trace a child here: " << t.why;
  ASSERT_TRUE(t.marked) << "the scan did not end: " << ended(t);
  EXPECT_EQ(names(t.calls),
            (std::vector<std::string>{"openat2", "fstat", "read", "read", "close"}));
  EXPECT_STREQ(outcomeName(t.exitCode), "not found");
  ASSERT_EQ(t.results.size(), 5u);
  EXPECT_GT(t.results[2], 0);
  EXPECT_EQ(t.results[3], 0);
}

}  // namespace
