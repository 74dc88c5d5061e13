// The built search program end to end: its report on a small tree, its answers to
// bad command lines and to help, and a report that cannot be written.

#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"
#include "tests/support/TmpfsMount.h"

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

// With standard input closed, the directory or file the program opens first gets
// descriptor 0, and is listed or searched like any other.
TEST_F(SearchTree, ClosedStandardInputChangesNothing) {
  const std::vector<std::string> expected = expectedMatches({"*.txt", "*.h"}, true);
  ChildSetup setup;
  setup.closedStdin = true;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    RunResult r = runProgram(
        kSearch, {"-d", root_, "-p", "*.txt", "*.h", "-r", "-s", "needle", "-t", threads}, "",
        StdoutSink::kCaptured, setup);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(sorted(reportedMatches(r.out)), sorted(expected));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
  }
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
      {"-0 without -l", {"-d", "DIR", "-p", "*.h", "-s", "x", "-0"}, "option -0 needs -l"},
      {"--version with other words",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--version"},
       "--version"},
      {"-t with a sign and leading zeros",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "+004"},
       "+004"},
      {"--max-files 0", {"-d", "DIR", "-p", "*.h", "-s", "x", "--max-files", "0"}, ": 0"},
      {"--max-files -1", {"-d", "DIR", "-p", "*.h", "-s", "x", "--max-files", "-1"}, "-1"},
      {"--max-files x", {"-d", "DIR", "-p", "*.h", "-s", "x", "--max-files", "x"}, ": x"},
      {"--max-files past 10^18",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--max-files", "1000000000000000001"},
       "1000000000000000001"},
      {"--max-files without a value", {"-d", "DIR", "-p", "*.h", "-s", "x", "--max-files"},
       "--max-files"},
      {"--timeout 0", {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout", "0"}, ": 0"},
      {"--timeout 0.000", {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout", "0.000"}, "0.000"},
      {"--timeout abc", {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout", "abc"}, "abc"},
      {"--timeout -1", {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout", "-1"}, "-1"},
      {"--timeout 1e999", {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout", "1e999"}, "1e999"},
      {"--timeout .5", {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout", ".5"}, ".5"},
      {"--timeout past 10^6",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout", "1000000.5"},
       "1000000.5"},
      {"--timeout without a value", {"-d", "DIR", "-p", "*.h", "-s", "x", "--timeout"},
       "--timeout"},
      {"--json with -l", {"-d", "DIR", "-p", "*.h", "-s", "x", "--json", "-l"}, "--json"},
      {"--json with -l -0", {"-d", "DIR", "-p", "*.h", "-s", "x", "-l", "-0", "--json"}, "--json"},
      {"-p ended by --json", {"-d", "DIR", "-p", "--json", "-s", "x"}, "-p"},
      {"no text, only the flags of texts",
       {"-d", "DIR", "-p", "*.h", "-E", "--all-texts"},
       "missing option -s: the text to search"},
      {"-e without a value", {"-d", "DIR", "-p", "*.h", "-e"}, "-e"},
      {"-f of a missing file", {"-d", "DIR", "-p", "*.h", "-f", "DIR/no/such"}, "no/such"},
      {"-f of a directory", {"-d", "DIR", "-p", "*.h", "-e", "x", "-f", "DIR"}, "Is a directory"},
      {"-s twice beside -e", {"-d", "DIR", "-p", "*.h", "-s", "x", "-e", "x", "-s", "x"}, "-s"},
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

TEST(SearchVersion, VersionAloneGivesTheProjectVersionAndSuccess) {
  RunResult r = runProgram(kSearch, {"--version"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, std::string("search ") + SWARM_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(SearchTree, ThreadNumberWithLeadingZerosIsAccepted) {
  const std::vector<std::string> expected = expectedMatches({"*.txt", "*.h"}, true);
  RunResult r = runProgram(
      kSearch, {"-d", tree_.path(), "-p", "*.txt", "*.h", "-r", "-s", "needle", "-t", "00001"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, report(expected));
  EXPECT_EQ(r.exitCode, 0);
}

// A tree for the list and walk-order cases: several directories, a file that
// matches two patterns (x.h: "*.h" and "x.*"), names holding a newline, a space and
// a backslash, and a chain of directories with 200-byte names whose deepest files
// have paths longer than PATH_MAX: the walk reaches them and the searchers open them
// (both relative to directory descriptors), so they are matches like any other,
// listed with their long paths. Every file holds the text except miss.txt.
class ListTree : public ::testing::Test {
 protected:
  static constexpr int kChainLevels = 22;
  const std::string component_ = std::string(200, 'c');
  const std::vector<std::string> patterns_{"*.txt", "*.h", "x.*"};

  void SetUp() override {
    for (const char* rel :
         {"a.txt", "x.h", "new\nline.txt", "with space.txt", "back\\slash.txt", "sub1/b.txt",
          "sub1/x.h", "sub1/inner/d.txt", "sub2/e.txt", "sub2/x.txt", "sub2/f.h", "z/last.txt"})
      tree_.write(rel, "one\nthe needle\n");
    tree_.write("miss.txt", "nothing\n");
    for (int i = 0; i < 40; ++i) tree_.write("many/m" + std::to_string(i) + ".txt", "needle\n");
    root_ = tree_.path() + "/";
    makeChain();
  }
  void TearDown() override { removeChain(); }

  // The matches of a -t 1 walk, in walk order: every file that holds the text.
  // walkOrder lists by path, so it stops where the chain passes PATH_MAX; the chain
  // has one directory a level, so its deeper files follow the last one it reached.
  std::vector<std::string> expectedMatches() const {
    std::vector<std::string> walk;
    walkOrder(root_, patterns_, true, walk);
    std::vector<std::string> matches;
    for (const std::string& p : walk) {
      if (p == root_ + "miss.txt") continue;
      matches.push_back(p);
      if (p == lastReachable())
        for (const std::string& f : chainFiles_)
          if (f.size() >= PATH_MAX) matches.push_back(f);
    }
    return matches;
  }

  // The error entries of a -t 1 walk: none, long paths included.
  std::vector<std::string> expectedErrors() const { return {}; }

  // The deepest chain file whose path is below PATH_MAX.
  std::string lastReachable() const {
    std::string last;
    for (const std::string& f : chainFiles_)
      if (f.size() < PATH_MAX) last = f;
    return last;
  }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a{"-d", root_, "-p"};
    a.insert(a.end(), patterns_.begin(), patterns_.end());
    a.insert(a.end(), {"-r", "-s", "needle"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  ScratchDir tree_;
  std::string root_;
  std::vector<std::string> chainFiles_;  // the chain's files, shallowest first

 private:
  void makeChain() {
    int fd = ::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string path = root_;
    for (int level = 0; level <= kChainLevels; ++level) {
      ASSERT_EQ(::mkdirat(fd, component_.c_str(), 0755), 0) << std::strerror(errno);
      int sub = ::openat(fd, component_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(sub, 0);
      ::close(fd);
      fd = sub;
      path += component_ + "/";
      int f = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, "needle\n", 7), 7);
      ::close(f);
      chainFiles_.push_back(path + "f.txt");
    }
    ::close(fd);
  }

  // The chain cannot be removed by path; take it apart from the bottom through
  // descriptors.
  void removeChain() {
    std::vector<int> fds{::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    while (fds.back() >= 0)
      fds.push_back(::openat(fds.back(), component_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fds.pop_back();
    for (size_t i = fds.size(); i-- > 0;) {
      ::unlinkat(fds[i], "f.txt", 0);
      if (i + 1 < fds.size()) ::unlinkat(fds[i], component_.c_str(), AT_REMOVEDIR);
      ::close(fds[i]);
    }
  }
};

// The report's frame around `matches` and `errors`.
std::string report(const std::vector<std::string>& matches,
                   const std::vector<std::string>& errors) {
  std::string r = "Matching Files\n" + std::string(20, '=') + "\n";
  for (const std::string& m : matches) r += m + "\n";
  r += "\nErrors\n" + std::string(20, '=') + "\n";
  for (const std::string& e : errors) r += e + "\n";
  return r + "\n";
}

// `items`, each followed by `end`.
std::string joined(const std::vector<std::string>& items, char end) {
  std::string out;
  for (const std::string& i : items) out += i + end;
  return out;
}

// The pieces of `text` that end in `end` (a last piece without it counts too).
std::vector<std::string> splitOn(const std::string& text, char end) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(end, start);
    if (at == std::string::npos) at = text.size();
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return pieces;
}

TEST_F(ListTree, OneThreadReportListsMatchesAndErrorsInWalkOrder) {
  const std::vector<std::string> matches = expectedMatches();
  const std::vector<std::string> errors = expectedErrors();
  ASSERT_EQ(std::count_if(chainFiles_.begin(), chainFiles_.end(),
                          [](const std::string& f) { return f.size() >= PATH_MAX; }),
            3)
      << "the chain should pass PATH_MAX at its last three levels";
  ASSERT_GT(matches.size(), 70u);
  RunResult r = runProgram(kSearch, args({"-t", "1"}));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, report(matches, errors));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ListTree, ListGivesOnlyThePathsAndTheErrorsOnStandardError) {
  const std::vector<std::string> matches = expectedMatches();
  std::string errLines;
  for (const std::string& e : expectedErrors()) errLines += "search: " + e + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    char end;
  };
  const std::vector<Case> cases = {
      {"-l", {"-l", "-t", "1"}, '\n'},
      {"-l -0", {"-l", "-0", "-t", "1"}, '\0'},
      {"-0 -l, options first", {"-0", "-l"}, '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runProgram(kSearch, args(c.extra));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, joined(matches, c.end));
    EXPECT_EQ(r.err, errLines);
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(ListTree, NulSeparatedListKeepsNamesWithNewlinesSpacesAndBackslashes) {
  const std::vector<std::string> matches = expectedMatches();
  for (const char* name : {"new\nline.txt", "with space.txt", "back\\slash.txt"})
    ASSERT_NE(std::find(matches.begin(), matches.end(), root_ + name), matches.end()) << name;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    RunResult r = runProgram(kSearch, args({"-l", "-0", "-t", threads}));
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(!r.out.empty() && r.out.back() == '\0');
    EXPECT_EQ(sorted(splitOn(r.out, '\0')), sorted(matches));
    EXPECT_EQ(r.exitCode, 0);
  }
}

// --ordered: the same bytes at every thread count, and those of a plain -t 1 run
// (this tree has no directory errors); the same for the -l list.
TEST_F(ListTree, OrderedGivesTheOneThreadOutputAtAnyThreadCount) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"report", {}},
      {"-l", {"-l"}},
      {"-l -0", {"-l", "-0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plain = c.extra;
    plain.insert(plain.end(), {"-t", "1"});
    RunResult reference = runProgram(kSearch, args(plain));
    ASSERT_FALSE(reference.timedOut);
    ASSERT_EQ(reference.exitCode, 0);
    ASSERT_FALSE(reference.out.empty());
    for (const char* threads : {"1", "8", "64"}) {
      SCOPED_TRACE(std::string("-t ") + threads);
      std::vector<std::string> ordered = c.extra;
      ordered.insert(ordered.end(), {"--ordered", "-t", threads});
      RunResult r = runProgram(kSearch, args(ordered));
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(r.err, reference.err);
      EXPECT_EQ(r.exitCode, 0);
    }
  }
}

struct NoStart {
  const char* name;
  long taskLimit;  // the threads and processes the program's user may have
};

// A pipeline that cannot start (no thread for the finder task, or none for a
// worker) ends the program with one error line and no report. The program runs
// with its thread count capped as a user of its own, since root is not held to the
// cap and the cap counts every thread of the user on the machine; that user runs a
// copy of the program, since the build tree may be closed to it.
TEST_F(SearchTree, PipelineThatCannotStartIsOneErrorLineAndNoReport) {
  // Enough files that the finder and the first worker are still busy when the next
  // thread is asked for.
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 20; ++f)
      tree_.write("many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "needle\n");
  const unsigned uid = swarmtest::uidOfThisProcess();
  const ProgramCopy copy(kSearch);
  const std::vector<NoStart> cases = {
      {"no thread beside the main one: the finder task cannot start", 1},
      {"one thread beside the main one: a worker cannot start", 2},
  };
  for (const NoStart& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSetup setup;
    setup.unprivileged = true;
    setup.taskLimit = c.taskLimit;
    setup.uid = uid;
    setup.libraryPath = copy.libDir;
    RunResult r =
        runProgram(copy.program, {"-d", root_, "-p", "*.txt", "-r", "-s", "needle", "-t", "64"},
                   "", StdoutSink::kCaptured, setup);
    if (r.exitCode == kSetupFailed)
      GTEST_SKIP() << "cannot switch to uid " << uid << " or cap its threads";
    if (r.exitCode == kProgramUnreachable)
      GTEST_SKIP() << "uid " << uid << " cannot reach " << copy.program
                   << " (a private $TMPDIR?)";
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("search: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n') << r.err;
  }
}

// -i end to end, through the pool of searchers: which files of a table match a
// text when letter case is ignored. Each file's name says what it holds.
TEST(SearchIgnoreCase, AsciiLettersMatchEitherCaseOtherBytesExactly) {
  ScratchDir tree;
  struct Case {
    const char* file;
    std::string content;
    bool matches;  // with -i -s "Hello_World[1]"
  };
  const size_t edge = 256 * 1024;  // the scanner's block
  const std::vector<Case> cases = {
      {"same.txt", "Hello_World[1]\n", true},
      {"lower.txt", "say hello_world[1] now\n", true},
      {"upper.txt", "HELLO_WORLD[1]", true},
      {"mixed.txt", "x\nhElLo_WoRlD[1]\n", true},
      {"brace.txt", "hello_world{1}\n", false},  // '[' and '{' differ in bit 5 only
      {"backtick.txt", "hello`world[1]\n", false},
      {"split.txt", "hello_\nworld[1]\n", false},
      {"edge.txt", std::string(edge - 5, 'a') + "HELLO_world[1]\n", true},
      {"late.txt", std::string(3 * edge + 1, '\n') + "hello_WORLD[1]", true},
      {"near.txt", "hello_world[2]\nhello_worl[1]\n", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const std::string path = tree.write(c.file, c.content);
    if (c.matches) expected.push_back(path);
  }
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    RunResult r = runProgram(
        kSearch, {"-d", tree.path(), "-p", "*.txt", "-i", "-s", "Hello_World[1]", "-t", threads});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(sorted(reportedMatches(r.out)), sorted(expected));
    EXPECT_EQ(r.exitCode, 0);
  }
  // Without -i only the file with the text as given.
  RunResult exact = runProgram(kSearch, {"-d", tree.path(), "-p", "*.txt", "-s", "Hello_World[1]"});
  EXPECT_EQ(reportedMatches(exact.out), std::vector<std::string>{tree.path() + "/same.txt"});
}

// -x end to end: with a tmpfs mounted inside the tree, the report leaves out every
// file on it and is otherwise the plain report, in the same order; -x
// --one-file-system is the same option.
TEST(SearchOneFileSystem, TmpfsInsideTheTreeIsLeftOut) {
  ScratchDir tree;
  for (const char* rel : {"a.txt", "m/b.txt", "zz/c.txt"}) tree.write(rel, "needle\n");
  tree.mkdir("mnt");
  auto mount = std::make_unique<swarmtest::TmpfsMount>(tree.file("mnt"));
  if (!mount->mounted()) GTEST_SKIP() << mount->skipReason();
  for (const char* rel : {"mnt/d.txt", "mnt/deep/e.txt"}) tree.write(rel, "needle\n");
  const std::vector<std::string> base{"-d", tree.path(), "-p", "*.txt", "-r", "-s", "needle"};

  RunResult plain = runProgram(kSearch, base);
  ASSERT_FALSE(plain.timedOut);
  const std::vector<std::string> all = reportedMatches(plain.out);
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> expected;
  for (const std::string& p : all)
    if (p.rfind(tree.file("mnt/"), 0) != 0) expected.push_back(p);
  for (const char* option : {"-x", "--one-file-system"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args = base;
    args.push_back(option);
    RunResult r = runProgram(kSearch, args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, report(expected));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
  }
  mount.reset();
}

struct LostOutput {
  const char* name;
  StdoutSink sink;
  bool help;
  bool list = false;  // -l -0 instead of the report
};

// A reader that went away had what it wanted: exit 0 and nothing on standard error.
// A device that fails is one line and exit 1.
TEST_F(SearchTree, OutputThatCannotBeWrittenIsAnErrorUnlessTheReaderWentAway) {
  const std::vector<LostOutput> cases = {
      {"report to a closed pipe", StdoutSink::kClosedPipe, false},
      {"report to /dev/full", StdoutSink::kDevFull, false},
      {"usage to a closed pipe", StdoutSink::kClosedPipe, true},
      {"usage to /dev/full", StdoutSink::kDevFull, true},
      {"list to a closed pipe", StdoutSink::kClosedPipe, false, true},
      {"list to /dev/full", StdoutSink::kDevFull, false, true},
  };
  for (const LostOutput& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args =
        c.help ? std::vector<std::string>{"--help"}
               : std::vector<std::string>{"-d", root_, "-p", "*.txt", "-r", "-s", "needle"};
    if (c.list) args.insert(args.end(), {"-l", "-0"});
    RunResult r = runProgram(kSearch, args, "", c.sink);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    if (c.sink == StdoutSink::kClosedPipe) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "search: cannot write the report to standard output: No space left on device\n");
  }
}

// A file past the size that several searchers share (16 MiB), read to its end
// without the text, is searched and not cut short: the --stats line and the --json
// summary count it with the small file that matches, and call the search complete.
// One searcher reads it whole; four split it into ranges.
TEST(SearchBigFile, ReadToItsEndWithoutTheTextCountsAsSearched) {
  ScratchDir tree;
  const std::string big = tree.write("big.txt", "");
  ASSERT_EQ(::truncate(big.c_str(), off_t{40} << 20), 0);  // sparse: zeros, no disk
  tree.write("small.txt", "needle\n");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    const std::vector<std::string> args{"-d", tree.path(), "-p", "*.txt", "-s", "needle", "-t",
                                        threads};
    std::vector<std::string> stats = args;
    stats.insert(stats.end(), {"-l", "--stats"});
    RunResult r = runProgram(kSearch, stats);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, tree.path() + "/small.txt\n");
    const std::vector<std::string> err = splitLines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    const std::string counts = "search: 2 found, 2 searched, 41 MB read, 1 matching, 0 errors, ";
    EXPECT_EQ(err[0].substr(0, counts.size()), counts) << err[0];
    EXPECT_EQ(err[0].find("cut short"), std::string::npos) << err[0];

    std::vector<std::string> json = args;
    json.push_back("--json");
    r = runProgram(kSearch, json);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::string& summary = lines.back();
    for (const char* field : {"\"type\":\"summary\",\"found\":2,\"searched\":2,",
                              "\"matching\":1,\"errors\":0,\"cut_short\":0,",
                              "\"complete\":true,\"stopped_by\":null}"})
      EXPECT_NE(summary.find(field), std::string::npos) << field << " in " << summary;
  }
}

}  // namespace
