// `search` under the process limits a user or a container may set: too little
// address space, too few descriptors, standard error that cannot be written. Each run
// either gives the full result or fails plainly (exit 1, one line naming the
// failure); it never gives a partial result as a complete one, never hangs and never
// aborts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"
#include "tests/support/ScratchDir.h"

namespace {

const std::string kSearch = SEARCH_BIN;

// The tree every run searches: the system's headers, a real tree of some thousand
// files in some hundred directories.
const char* const kTree = "/usr/include";

std::vector<std::string> args(int threads) {
  return {"-d", kTree, "-p", "*.h", "-r", "-s", "<vector>", "-t", std::to_string(threads), "-l"};
}

// The listed paths of an unlimited run, sorted.
const std::vector<std::string>& reference() {
  static const std::vector<std::string> paths = [] {
    RunResult r = runProgram(kSearch, args(1));
    return sorted(splitLines(r.out));
  }();
  return paths;
}

// Whether this build runs under a sanitizer, whose runtime needs memory and
// descriptors of its own beyond any limit set here.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Too little address space, from 48 MiB up to 256 MiB, at 4 and 15 threads, many
// times each: thread starts and allocations fail at every point of the search.
TEST(SearchUnderLimits, AddressSpaceGivesTheFullResultOrOneLineAndExitOne) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  ASSERT_GT(reference().size(), 10u);
  int full = 0, failed = 0;
  for (long mib : {48, 64, 96, 128, 192, 256}) {
    for (int threads : {4, 15}) {
      for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(std::to_string(mib) + " MiB, " + std::to_string(threads) + " threads, run " +
                     std::to_string(run));
        ChildSetup setup;
        setup.addressSpace = mib << 20;
        RunResult r = runProgram(kSearch, args(threads), "", StdoutSink::kCaptured, setup);
        ASSERT_FALSE(r.timedOut) << "hung";
        ASSERT_EQ(r.signal, 0) << r.err;
        if (r.exitCode == 0) {
          ++full;
          EXPECT_EQ(sorted(splitLines(r.out)), reference()) << "a partial result with exit 0";
          EXPECT_EQ(r.err, "");
        } else {
          ++failed;
          EXPECT_EQ(r.exitCode, 1);
          const std::vector<std::string> lines = splitLines(r.err);
          ASSERT_EQ(lines.size(), 1u) << r.err;
          EXPECT_EQ(lines[0].rfind("search: ", 0), 0u) << lines[0];
        }
      }
    }
  }
  // Both ends of the sweep happen: the small limits fail, the large ones complete.
  EXPECT_GT(full, 0);
  EXPECT_GT(failed, 0);
}

// The same with --index, a store made by the first run and used by the later ones: a
// run gives the full result (the index in use, or not with one line saying why) or
// fails plainly; the index's own threads failing to start never abort it.
TEST(SearchUnderLimits, AddressSpaceWithTheIndexGivesTheFullResultOrFailsPlainly) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  ASSERT_GT(reference().size(), 10u);
  swarmtest::ScratchDir stores("limits-index");
  int full = 0;
  for (long mib : {48, 64, 96, 128, 192, 256}) {
    for (int threads : {4, 15}) {
      for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(std::to_string(mib) + " MiB, " + std::to_string(threads) + " threads, run " +
                     std::to_string(run));
        std::vector<std::string> a = args(threads);
        a.insert(a.end(), {"--index", "--index-dir", stores.path() + "/store"});
        ChildSetup setup;
        setup.addressSpace = mib << 20;
        RunResult r = runProgram(kSearch, a, "", StdoutSink::kCaptured, setup);
        ASSERT_FALSE(r.timedOut) << "hung";
        ASSERT_EQ(r.signal, 0) << r.err;
        const std::vector<std::string> lines = splitLines(r.err);
        for (const std::string& line : lines)
          EXPECT_EQ(line.rfind("search: ", 0), 0u) << line;
        if (r.exitCode == 0) {
          ++full;
          EXPECT_EQ(sorted(splitLines(r.out)), reference()) << "a partial result with exit 0";
          for (const std::string& line : lines)
            EXPECT_NE(line.find("index"), std::string::npos) << "only the index may say why";
        } else {
          EXPECT_EQ(r.exitCode, 1);
          EXPECT_LE(lines.size(), 2u) << r.err;  // the index's line, and the failure's
        }
      }
    }
  }
  EXPECT_GT(full, 0);
}

// First runs with --index under too little address space, a new store each time, so
// that the index's writers record the whole tree while allocations fail: a writer
// that cannot allocate stops recording and the search goes on, or the run fails
// plainly; it never aborts.
TEST(SearchUnderLimits, AddressSpaceWhileTheIndexIsWrittenGivesTheFullResultOrFailsPlainly) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  ASSERT_GT(reference().size(), 10u);
  swarmtest::ScratchDir stores("limits-first");
  int full = 0, run = 0;
  for (long mib : {96, 128, 192, 256, 384, 512}) {
    for (int threads : {4, 15}) {
      for (int again = 0; again < 3; ++again, ++run) {
        SCOPED_TRACE(std::to_string(mib) + " MiB, " + std::to_string(threads) + " threads, run " +
                     std::to_string(again));
        std::vector<std::string> a = args(threads);
        a.insert(a.end(),
                 {"--index", "--index-dir", stores.path() + "/store" + std::to_string(run)});
        ChildSetup setup;
        setup.addressSpace = mib << 20;
        RunResult r = runProgram(kSearch, a, "", StdoutSink::kCaptured, setup);
        ASSERT_FALSE(r.timedOut) << "hung";
        ASSERT_EQ(r.signal, 0) << r.err;
        const std::vector<std::string> lines = splitLines(r.err);
        for (const std::string& line : lines)
          EXPECT_EQ(line.rfind("search: ", 0), 0u) << line;
        if (r.exitCode == 0) {
          ++full;
          EXPECT_EQ(sorted(splitLines(r.out)), reference()) << "a partial result with exit 0";
          for (const std::string& line : lines)
            EXPECT_NE(line.find("index"), std::string::npos) << "only the index may say why";
        } else {
          EXPECT_EQ(r.exitCode, 1);
          EXPECT_LE(lines.size(), 2u) << r.err;  // the index's line, and the failure's
        }
      }
    }
  }
  EXPECT_GT(full, 0);
}

// Too few descriptors for the searchers and the walk together: every match is still
// found, with no error, at every searcher count.
TEST(SearchUnderLimits, FewDescriptorsStillFindEveryMatch) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own";
  ASSERT_GT(reference().size(), 10u);
  for (long descriptors : {10, 16, 32}) {
    for (int threads : {15, 64, 1024}) {
      for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(std::to_string(descriptors) + " descriptors, " + std::to_string(threads) +
                     " threads, run " + std::to_string(run));
        ChildSetup setup;
        setup.descriptors = descriptors;
        RunResult r = runProgram(kSearch, args(threads), "", StdoutSink::kCaptured, setup);
        ASSERT_FALSE(r.timedOut) << "hung";
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sorted(splitLines(r.out)), reference());
      }
    }
  }
}

// The same with --index (the store made by the first run of each limit, used by the
// next): the index takes few enough descriptors, or is not used below a limit with one
// line saying why, and the search still finds every match.
TEST(SearchUnderLimits, FewDescriptorsWithTheIndexStillFindEveryMatch) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own";
  ASSERT_GT(reference().size(), 10u);
  for (long descriptors : {16, 256}) {
    swarmtest::ScratchDir stores("limits-index");
    for (int threads : {15, 1024}) {
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(std::to_string(descriptors) + " descriptors, " + std::to_string(threads) +
                     " threads, run " + std::to_string(run));
        std::vector<std::string> a = args(threads);
        a.insert(a.end(), {"--index", "--index-dir", stores.path() + "/store"});
        ChildSetup setup;
        setup.descriptors = descriptors;
        RunResult r = runProgram(kSearch, a, "", StdoutSink::kCaptured, setup);
        ASSERT_FALSE(r.timedOut) << "hung";
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(sorted(splitLines(r.out)), reference());
        for (const std::string& line : splitLines(r.err))
          EXPECT_EQ(line.rfind("search: the index is not used: ", 0), 0u) << line;
      }
    }
  }
}

// With -l the error entries go to standard error: when they cannot be written there,
// the search has failed to report, as when its list cannot be written. The entry
// comes from /proc/self/mem, which reading at its start fails.
TEST(SearchUnderLimits, ListWithStandardErrorUnwritableExitsOne) {
  const std::vector<std::string> a{"-d", "/proc/self", "-p", "mem", "-s", "x", "-l"};
  RunResult clean = runProgram(kSearch, a);
  if (clean.err.empty()) GTEST_SKIP() << "reading /proc/self/mem does not fail here";
  ASSERT_EQ(clean.exitCode, 0);
  ChildSetup setup;
  setup.stderrDevFull = true;
  RunResult r = runProgram(kSearch, a, "", StdoutSink::kCaptured, setup);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, clean.out);
}

}  // namespace
