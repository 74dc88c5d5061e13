// The search program when an allocation of its main thread fails after the search
// has started: it stops the search, says so in one line on standard error and exits
// with 1. The failure is made by a library preloaded into the program
// (tests/support/MainThreadOom.cpp), which fails the Nth allocation of the main
// thread counted from its last thread start. A first run with the library counting
// tells how many threads the main thread starts and how many allocations it makes
// after the last of them before it writes anything; each case then fails one of
// those, or one of the first past them. The counts depend on the command and the
// tree alone, not on timing. Skipped in the sanitizer builds, which replace the
// allocator themselves (the library is not built there).

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

const std::string kSearch = SEARCH_BIN;

#ifdef OOM_PRELOAD
const std::string kPreload = std::string("LD_PRELOAD=") + OOM_PRELOAD;

// A run with the library counting and failing nothing: its result, the threads the
// main thread started, and its allocations after the last of them before any output.
struct Counted {
  RunResult clean;
  long threads = 0;
  long window = 0;
};
Counted countedRun(const std::vector<std::string>& args, const std::string& report) {
  ChildSetup counting;
  counting.environment = {kPreload, "SWARM_OOM_REPORT=" + report};
  Counted c;
  c.clean = runProgram(kSearch, args, "", StdoutSink::kCaptured, counting);
  std::ifstream(report) >> c.threads >> c.window;
  return c;
}

// A run in which the main thread's allocation `n`, counted from its thread start `k`,
// fails.
RunResult failingRun(const std::vector<std::string>& args, long k, long n) {
  ChildSetup failing;
  failing.environment = {kPreload, "SWARM_OOM_AFTER_THREADS=" + std::to_string(k),
                         "SWARM_OOM_AT=" + std::to_string(n)};
  return runProgram(kSearch, args, "", StdoutSink::kCaptured, failing);
}
#endif

TEST(MainThreadOutOfMemory, FailedAllocationAfterTheStartIsSaidOnceAndExitsOne) {
#ifndef OOM_PRELOAD
  GTEST_SKIP() << "no allocation-failing library in a sanitizer build";
#else
  ScratchDir tree("oom-tree");
  for (int i = 0; i < 8; ++i) {
    tree.write("f" + std::to_string(i) + ".txt", "the needle\n");
    tree.write("sub/g" + std::to_string(i) + ".txt", "nothing\n");
  }
  const std::vector<std::string> args{"-d", tree.path(), "-p", "*.txt", "-r", "-s", "needle",
                                      "-t", "4"};
  const Counted counted = countedRun(args, tree.file("oom-report"));
  ASSERT_FALSE(counted.clean.timedOut);
  ASSERT_EQ(counted.clean.exitCode, 0) << counted.clean.err;
  const long threads = counted.threads, window = counted.window;
  // The signal watch, the walk and the searchers at least.
  ASSERT_GE(threads, 3) << "the library counted no thread starts";
  ASSERT_GE(window, 1) << "no allocation between the last thread start and the output";

  for (long n = 1; n <= window + 2; ++n) {
    SCOPED_TRACE("the allocation " + std::to_string(n) + " after the thread start " +
                 std::to_string(threads) + " fails");
    const RunResult r = failingRun(args, threads, n);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "search: the search stopped: Cannot allocate memory\n");
    // Before any output: none of the report.
    if (n <= window) {
      EXPECT_EQ(r.out, "");
    }
  }
#endif
}

// Every early allocation of the main thread, counted from each of its thread starts,
// failed in turn, at one searcher and at four: the program never dies by a signal
// (a thread left joinable, an exception out of a thread start) and never lets the
// failure pass as a bad command line or as success. It either meets no failure and
// prints the whole report (in any order at four), or says it ran out of memory in one
// line and exits with 1.
TEST(MainThreadOutOfMemory, EveryEarlyFailedAllocationIsSaidOrMissed) {
#ifndef OOM_PRELOAD
  GTEST_SKIP() << "no allocation-failing library in a sanitizer build";
#else
  ScratchDir tree("oom-tree");
  for (int i = 0; i < 4; ++i) tree.write("f" + std::to_string(i) + ".txt", "the needle\n");
  constexpr long kEarly = 30;  // allocations failed after each thread start
  for (const char* threadCount : {"1", "4"}) {
    SCOPED_TRACE(std::string("-t ") + threadCount);
    const std::vector<std::string> args{"-d", tree.path(), "-p", "*.txt", "-s", "needle",
                                        "-t", threadCount};
    const Counted counted = countedRun(args, tree.file("oom-report"));
    const RunResult& clean = counted.clean;
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    ASSERT_GE(counted.threads, 3);
    for (long k = 1; k <= counted.threads; ++k) {
      for (long n = 1; n <= kEarly; ++n) {
        SCOPED_TRACE("the allocation " + std::to_string(n) + " after the thread start " +
                     std::to_string(k) + " fails");
        const RunResult r = failingRun(args, k, n);
        ASSERT_FALSE(r.timedOut);
        ASSERT_EQ(r.signal, 0) << r.err;
        if (r.exitCode == 0) {
          EXPECT_EQ(sorted(splitLines(r.out)), sorted(splitLines(clean.out)));
          EXPECT_EQ(r.err, "");
        } else {
          EXPECT_EQ(r.exitCode, 1);
          EXPECT_EQ(r.err, "search: the search stopped: Cannot allocate memory\n");
        }
        if (HasFailure()) return;
      }
    }
  }
#endif
}

}  // namespace
