// `search` under the process limits a user or a container may set: too little
// address space, too few descriptors, standard error that cannot be written. Each run
// either gives the full result or fails plainly (exit 1, one line naming the
// failure); it never gives a partial result as a complete one, never hangs and never
// aborts.

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"
#include "tests/support/ScratchDir.h"

namespace {

const std::string kSearch = SEARCH_BIN;

// A tree shaped like a system's header folder, made on first use by each run of the
// test program and removed at its exit: 5,000 files in 500 directories up to 9 levels
// deep, mostly of a few kB with a tail up to half a MiB (about 75 MB in all), most named
// *.h (some *.H), the others named so that the pattern leaves them out. About one
// file in twenty holds "<vector>", at its start, in its middle or as its last bytes;
// others hold it cut by a newline, or only in a file the pattern leaves out. The same
// seed gives the same tree every time.
class HeaderTree {
 public:
  HeaderTree() : dir_("limits-tree") {
    std::mt19937 rng(20270101);
    // Below n, from the generator's own output: the standard distributions differ
    // between libraries, and the tree should not.
    auto below = [&](size_t n) { return static_cast<size_t>(rng()) % n; };
    std::vector<std::string> dirs{""};
    std::vector<int> depth{0};
    for (int i = 0; i < 500; ++i) {
      size_t parent = below(dirs.size());
      while (depth[parent] >= 9) parent = below(dirs.size());
      dirs.push_back(dirs[parent] + "d" + std::to_string(i) + "/");
      depth.push_back(depth[parent] + 1);
      dir_.mkdir(dirs.back());
    }
    const std::vector<std::string> lines = {
        "#pragma once\n", "#include <stddef.h>\n", "struct node { int key; struct node* next; };\n",
        "/* The lock is held by the caller. */\n", "#define MAX_ITEMS 4096\n",
        "extern int counter_get(const struct counter* c);\n", "\n",
        "template <typename T> class vec; // not the header\n",
        "static inline unsigned rotl(unsigned x, int n) { return (x << n) | (x >> (32 - n)); }\n",
        "typedef unsigned long size_type;\n", "#endif /* GUARD */\n"};
    const std::vector<std::string> names = {".h", ".h", ".h", ".h", ".h", ".h", ".h", ".h",
                                            ".H", ".hpp", ".c", ""};
    for (int i = 0; i < 5000; ++i) {
      const size_t kind = below(100);
      const size_t size = kind < 75   ? 100 + below(8000)
                          : kind < 98 ? 8000 + below(40000)
                                      : 48000 + below(470000);
      std::string content;
      content.reserve(size + 64);
      while (content.size() < size) content += lines[below(lines.size())];
      const size_t text = below(100);
      if (text < 2)
        content.insert(0, "#include <vector>\n");
      else if (text < 4)
        content.insert(content.size() / 2, "\n#include <vector>\n");
      else if (text < 5)
        content += "<vector>";
      else if (text < 7)
        content.insert(content.size() / 2, "\n<vec\ntor>\n");
      const std::string name = "f" + std::to_string(i) + names[below(names.size())];
      dir_.write(dirs[below(dirs.size())] + name, content);
    }
  }

  const std::string& path() const { return dir_.path(); }

 private:
  swarmtest::ScratchDir dir_;
};

const std::string& tree() {
  static const HeaderTree t;
  return t.path();
}

std::vector<std::string> args(int threads) {
  return {"-d", tree(), "-p", "*.h", "-r", "-s", "<vector>", "-t", std::to_string(threads), "-l"};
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

// What an indexed run under a memory limit may give: the full result (the index may
// say why it was not used or stopped recording), or a plain failure, exit 1, with at
// most the index's line and the failure's; never a signal or a hang. Counts the full
// results in `full`.
void checkIndexedRunUnderLimit(const RunResult& r, int& full) {
  ASSERT_FALSE(r.timedOut) << "hung";
  ASSERT_EQ(r.signal, 0) << r.err;
  const std::vector<std::string> lines = splitLines(r.err);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("search: ", 0), 0u) << line;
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
        checkIndexedRunUnderLimit(runProgram(kSearch, a, "", StdoutSink::kCaptured, setup), full);
        if (HasFatalFailure()) return;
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
        checkIndexedRunUnderLimit(runProgram(kSearch, a, "", StdoutSink::kCaptured, setup), full);
        if (HasFatalFailure()) return;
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
