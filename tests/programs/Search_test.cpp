// The built search program end to end: its report on a small tree, its answers to
// bad command lines and to help, and a report that cannot be written.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

const std::string kSearch = SEARCH_BIN;

const std::string kUsage =
    "Usage:\n"
    "search <-d directory> <-p patterns...> [-r] <-s text> [-t thread_num]\n"
    "-d: specify the directory to search\n"
    "-p: specify the patterns to search, multiple patterns divided by space\n"
    "-r: optional, search recursively\n"
    "-s: specify the text content to search\n"
    "-t: specify thread number for searching, if not provided, single-thread is used\n";

// The whole report for `matches` in that order and no errors.
std::string report(const std::vector<std::string>& matches) {
  std::string r = "Matching Files\n" + std::string(20, '=') + "\n";
  for (const std::string& m : matches) r += m + "\n";
  return r + "\nErrors\n" + std::string(20, '=') + "\n\n";
}

// The matching lines of a report, checked to have the report's frame around them
// and no error lines.
std::vector<std::string> reportedMatches(const std::string& out) {
  std::vector<std::string> lines = splitLines(out);
  const std::vector<std::string> head{"Matching Files", std::string(20, '=')};
  const std::vector<std::string> tail{"", "Errors", std::string(20, '='), ""};
  if (lines.size() < head.size() + tail.size() ||
      !std::equal(head.begin(), head.end(), lines.begin()) ||
      !std::equal(tail.begin(), tail.end(), lines.end() - static_cast<long>(tail.size()))) {
    ADD_FAILURE() << "not a report without errors:\n" << out;
    return {};
  }
  return {lines.begin() + static_cast<long>(head.size()),
          lines.end() - static_cast<long>(tail.size())};
}

// A tree with matches at three levels, several per directory, files that match a
// pattern but not the text, and files that contain the text but match no pattern:
//   root/ a.txt b.h c.txt(no text) skip.cpp
//   root/sub/ d.txt e.TXT(upper-case extension) f.h(no text)
//   root/sub/deeper/ g.h
//   root/other/ h.txt
class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("a.txt", "first line\nthe needle is here\n");
    tree_.write("b.h", "needle\n");
    tree_.write("c.txt", "nothing to see\n");
    tree_.write("skip.cpp", "needle\n");
    tree_.write("sub/d.txt", "needle at the end");
    tree_.write("sub/e.TXT", "x\ny\nneedle\n");
    tree_.write("sub/f.h", "needl\ne\n");
    tree_.write("sub/deeper/g.h", "a needle\n");
    tree_.write("other/h.txt", "needleneedle\n");
    root_ = tree_.path() + "/";
  }

  // Every file under the root in walk order for `patterns`, minus the ones the
  // fixture wrote without the text.
  std::vector<std::string> expectedMatches(const std::vector<std::string>& patterns,
                                           bool recursive) const {
    std::vector<std::string> walk;
    walkOrder(root_, patterns, recursive, walk);
    std::vector<std::string> matches;
    for (const std::string& p : walk)
      if (p != root_ + "c.txt" && p != root_ + "sub/f.h") matches.push_back(p);
    return matches;
  }

  ScratchDir tree_;
  std::string root_;
};

TEST_F(SearchTree, OneThreadReportsMatchesInWalkOrder) {
  const std::vector<std::string> expected = expectedMatches({"*.txt", "*.h"}, true);
  ASSERT_EQ(expected.size(), 6u);
  // The root given without its trailing slash: the finder adds it.
  RunResult r = runProgram(
      kSearch, {"-d", tree_.path(), "-p", "*.txt", "*.h", "-r", "-s", "needle", "-t", "1"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, report(expected));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(SearchTree, ManyThreadsReportTheSameMatchesInAnyOrder) {
  const std::vector<std::string> expected = expectedMatches({"*.txt", "*.h"}, true);
  for (const char* threads : {"8", "64"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    RunResult r = runProgram(
        kSearch, {"-t", threads, "-r", "-s", "needle", "-p", "*.txt", "*.h", "-d", root_});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(sorted(reportedMatches(r.out)), sorted(expected));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(SearchTree, NoMatchingFileGivesEmptySections) {
  RunResult r = runProgram(kSearch, {"-d", root_, "-p", "*.txt", "*.h", "-r", "-s", "absent"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, report({}));
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(SearchTree, NoFileMatchingThePatternsGivesEmptySections) {
  RunResult r = runProgram(kSearch, {"-d", root_, "-p", "*.none", "-r", "-s", "needle"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, report({}));
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(SearchTree, EmptyTextMatchesEveryFileIncludingAnEmptyOne) {
  tree_.write("sub/empty.h", "");
  std::vector<std::string> all;
  walkOrder(root_, {"*.txt", "*.h"}, true, all);
  ASSERT_EQ(all.size(), 9u);
  RunResult r = runProgram(kSearch, {"-d", root_, "-p", "*.txt", "*.h", "-r", "-s", ""});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, report(all));
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(SearchTree, WithoutRecursionOnlyTheTopDirectoryIsSearched) {
  const std::vector<std::string> expected = expectedMatches({"*.txt", "*.h"}, false);
  ASSERT_EQ(expected.size(), 2u);
  RunResult r = runProgram(kSearch, {"-d", root_, "-p", "*.txt", "*.h", "-s", "needle"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, report(expected));
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(SearchTree, MatchBeyondTheFirst254CharactersOfALongLineIsFound) {
  ScratchDir tree;
  const std::string longLine = std::string(300, 'a') + "needle" + std::string(100, 'b') + "\n";
  const std::string straddling = std::string(250, 'a') + "needle\n";
  const std::string found1 = tree.write("long.txt", "short\n" + longLine + "tail\n");
  const std::string found2 = tree.write("straddle.txt", straddling);
  tree.write("none.txt", std::string(1000, 'a') + "\n");
  RunResult r = runProgram(kSearch, {"-d", tree.path(), "-p", "*.txt", "-s", "needle"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(sorted(reportedMatches(r.out)), sorted({found1, found2}));
  EXPECT_EQ(r.exitCode, 0);
}

struct BadLine {
  const char* name;
  std::vector<std::string> args;  // "DIR" and "FILE" stand for fixture paths
  std::string named;              // a word the error line must contain
};

TEST_F(SearchTree, BadCommandLineGivesOneErrorLineAndTheUsage) {
  const std::string file = root_ + "a.txt";
  const std::vector<BadLine> cases = {
      {"no arguments", {}, "-d"},
      {"unknown word", {"-d", "DIR", "-p", "*.h", "-s", "x", "-z"}, "-z"},
      {"missing -d", {"-p", "*.h", "-s", "x"}, "-d"},
      {"missing -p", {"-d", "DIR", "-s", "x"}, "-p"},
      {"missing -s", {"-d", "DIR", "-p", "*.h"}, "-s"},
      {"-p with no pattern", {"-d", "DIR", "-p", "-s", "x"}, "-p"},
      {"-d twice", {"-d", "DIR", "-d", "DIR", "-p", "*.h", "-s", "x"}, "-d"},
      {"-s twice", {"-d", "DIR", "-p", "*.h", "-s", "x", "-s", "x"}, "-s"},
      {"-t twice", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "2", "-t", "2"}, "-t"},
      {"value missing at the end", {"-d", "DIR", "-p", "*.h", "-s"}, "-s"},
      {"-t 0", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "0"}, "0"},
      {"-t 1025", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "1025"}, "1025"},
      {"-t abc", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "abc"}, "abc"},
      {"-t -3", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "-3"}, "-3"},
      {"-t 3x", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "3x"}, "3x"},
      {"-d of a missing path", {"-d", "DIR/no/such", "-p", "*.h", "-s", "x"}, "no/such"},
      {"-d of a regular file", {"-d", "FILE", "-p", "*.h", "-s", "x"}, "a.txt"},
      {"-h with other words", {"-h", "-d", "DIR", "-p", "*.h", "-s", "x"}, "-h"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      if (a.rfind("DIR", 0) == 0)
        args.push_back(tree_.path() + a.substr(3));
      else
        args.push_back(a == "FILE" ? file : a);
    }
    RunResult r = runProgram(kSearch, args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

TEST(SearchHelp, HelpAloneGivesTheUsageAndSuccess) {
  for (const char* word : {"-h", "--help"}) {
    SCOPED_TRACE(word);
    RunResult r = runProgram(kSearch, {word});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
  }
}

struct NoStart {
  const char* name;
  long taskLimit;  // the threads and processes the program's user may have
};

// A pipeline that cannot start (no thread for the finder task, or none for a
// worker) ends the program with one error line and no report. The program runs as
// uid 65534 with its thread count capped, since root is not held to the cap.
TEST_F(SearchTree, PipelineThatCannotStartIsOneErrorLineAndNoReport) {
  // Enough files that the finder and the first worker are still busy when the next
  // thread is asked for.
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 20; ++f)
      tree_.write("many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "needle\n");
  const std::vector<NoStart> cases = {
      {"no thread beside the main one: the finder task cannot start", 1},
      {"one thread beside the main one: a worker cannot start", 2},
  };
  for (const NoStart& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runProgram(kSearch, {"-d", root_, "-p", "*.txt", "-r", "-s", "needle", "-t", "64"},
                             "", StdoutSink::kCaptured, ChildSetup{true, c.taskLimit});
    if (r.exitCode == kSetupFailed) GTEST_SKIP() << "cannot switch to uid 65534 or cap its threads";
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("search: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n') << r.err;
  }
}

struct LostOutput {
  const char* name;
  StdoutSink sink;
  bool help;
};

TEST_F(SearchTree, OutputThatCannotBeWrittenIsAnError) {
  const std::vector<LostOutput> cases = {
      {"report to a closed pipe", StdoutSink::kClosedPipe, false},
      {"report to /dev/full", StdoutSink::kDevFull, false},
      {"usage to a closed pipe", StdoutSink::kClosedPipe, true},
      {"usage to /dev/full", StdoutSink::kDevFull, true},
  };
  for (const LostOutput& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args =
        c.help ? std::vector<std::string>{"--help"}
               : std::vector<std::string>{"-d", root_, "-p", "*.txt", "-r", "-s", "needle"};
    RunResult r = runProgram(kSearch, args, "", c.sink);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << r.err;
  }
}

}  // namespace
