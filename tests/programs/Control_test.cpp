// The built search program under control: results that arrive while it runs, a
// signal that ends it by that signal, a time budget, a reader that goes away, a limit
// on matches that is the same at every thread count, the summary and the JSON output.
//
// A search that runs long is made with a sparse file of 64 TiB in /dev/shm: its hole
// reads as zeros without taking memory or disk, and no machine reads it to its end
// within the hang limit, so any end within it was a stop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

const std::string kSearch = SEARCH_BIN;

// A search program started in a child with its standard output and error on pipes,
// which the test reads while it runs. The destructor kills and reaps a child still
// running. One thread.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    std::vector<std::string> words{kSearch};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    closeOut();
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until it holds `n` records ended by `end`, or it ends, or
  // the hang limit passes; gives everything read so far.
  const std::string& readRecords(size_t n, char end = '\n') {
    const swarmtest::Deadline deadline;
    while (static_cast<size_t>(std::count(out.begin(), out.end(), end)) < n && !deadline.passed()) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(deadline.left().count())) <= 0) continue;
      char buf[4096];
      const ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  bool running() {
    int status;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  void closeOut() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // Reads both outputs to their ends and reaps the child, killing it at the hang limit.
  RunResult wait() {
    RunResult r;
    const swarmtest::Deadline deadline;
    int fds[2] = {out_, err_};
    std::string* into[2] = {&out, &r.err};
    while ((fds[0] >= 0 || fds[1] >= 0) && !deadline.passed()) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(deadline.left().count())) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[i], buf, sizeof buf);
        if (got > 0) {
          into[i]->append(buf, static_cast<size_t>(got));
        } else {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    out_ = fds[0];
    err_ = fds[1];
    if (deadline.passed()) {
      r.timedOut = true;
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
      if (errno != EINTR) fail("waitpid");
    pid_ = -1;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = out;
    return r;
  }

  std::string out;  // standard output read so far

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Two small matches at the top, and below them a file that takes longer than the hang
// limit to read.
class LongSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/search-control.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no scratch directory in /dev/shm";
    dir_ = tmpl;
    m1_ = dir_ + "/m1.txt";
    m2_ = dir_ + "/m2.txt";
    swarmtest::writeFile(m1_, "a needle\n");
    swarmtest::writeFile(m2_, "needle b\n");
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
    big_ = dir_ + "/sub/big.txt";
    swarmtest::writeFile(big_, "");
    if (::truncate(big_.c_str(), off_t{1} << 46) != 0)
      GTEST_SKIP() << "no sparse file of 64 TiB in /dev/shm: " << std::strerror(errno);
  }
  void TearDown() override {
    for (const std::string& f : {big_, m1_, m2_})
      if (!f.empty()) ::unlink(f.c_str());
    if (!dir_.empty()) {
      ::rmdir((dir_ + "/sub").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"-d", dir_, "-p", "*.txt", "-r", "-s", "needle", "--no-progress"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The matches in `out`, one per record, JSON lines decoded.
  static std::set<std::string> matches(const std::string& out, bool json, char end = '\n') {
    std::set<std::string> found;
    std::string record;
    for (char c : out) {
      if (c != end) {
        record.push_back(c);
        continue;
      }
      if (!json) {
        found.insert(record);
      } else {
        nlohmann::json j = nlohmann::json::parse(record);
        if (j["type"] == "match") found.insert(j["path"]["text"].get<std::string>());
      }
      record.clear();
    }
    return found;
  }

  std::string dir_, m1_, m2_, big_;
};

struct Streamed {
  const char* name;
  std::vector<std::string> extra;
  int sig;
  bool json = false;
  char end = '\n';
};

// The two matches arrive while the search still reads the big file; the signal then
// ends the program by that signal, with nothing more on standard output.
TEST_F(LongSearch, ResultsArriveWhileItRunsAndASignalEndsItByThatSignal) {
  const std::vector<Streamed> cases = {
      {"-l, SIGINT", {"-l"}, SIGINT},
      {"-l -0, SIGTERM", {"-l", "-0", "-t", "2"}, SIGTERM, false, '\0'},
      {"-l --ordered at 4 threads, SIGINT", {"-l", "--ordered", "-t", "4"}, SIGINT},
      {"--json at 4 threads, SIGTERM", {"--json", "-t", "4"}, SIGTERM, true},
  };
  for (const Streamed& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(args(c.extra));
    const std::string got = child.readRecords(2, c.end);
    EXPECT_EQ(matches(got, c.json, c.end), (std::set<std::string>{m1_, m2_}));
    EXPECT_TRUE(child.running()) << "the matches came only at the end";
    child.signal(c.sig);
    RunResult r = child.wait();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, c.sig) << "exit code " << r.exitCode << ", " << r.err;
    EXPECT_EQ(r.out, got) << "more output after the signal";
  }
}

struct Budget {
  const char* name;
  std::vector<std::string> extra;
  bool json = false;
  bool report = false;
};

// The figures of a stats line: found, searched, cut short (0 when not shown).
struct StatsFigures {
  long found = -1, searched = -1, cutShort = 0;
};
StatsFigures statsFigures(const std::string& line) {
  StatsFigures f;
  // The number that ends just before `label` (digits and thousands commas); -1 when
  // the line has no such label.
  auto before = [&](const std::string& label) {
    const size_t at = line.find(label);
    if (at == std::string::npos) return -1L;
    size_t from = at;
    while (from > 0 && (std::isdigit(static_cast<unsigned char>(line[from - 1])) != 0 ||
                        line[from - 1] == ','))
      --from;
    std::string digits = line.substr(from, at - from);
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return digits.empty() ? -1L : std::stol(digits);
  };
  if (line.rfind("search: ", 0) != 0 || line.find(" matching, 0 errors, ") == std::string::npos)
    return f;
  f.found = before(" found, ");
  f.searched = before(" searched, ");
  f.cutShort = std::max(0L, before(" cut short, "));
  return f;
}

// The budget stops the search: what was found (real matches only), the summary with
// the file cut short, the partial line last, exit 3. Whatever the schedule, every
// file found is either searched or cut short: the big file, unless the walk had not
// even listed its directory when the budget ran out.
TEST_F(LongSearch, TimeoutReportsWhatWasFoundAndSaysItIsPartial) {
  const std::vector<Budget> cases = {
      {"-l, one thread", {"-l", "-t", "1"}},
      {"-l --ordered, four threads", {"-l", "--ordered", "-t", "4"}},
      {"--json, four threads", {"--json", "-t", "4"}, true},
      {"report, two threads", {"-t", "2"}, false, true},
  };
  for (const Budget& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--timeout", "0.5", "--stats"});
    Child child(args(extra));
    RunResult r = child.wait();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const std::vector<std::string> err = splitLines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    const StatsFigures f = statsFigures(err[0]);
    ASSERT_NE(f.found, -1) << err[0];
    EXPECT_EQ(f.searched + f.cutShort, f.found) << err[0];
    EXPECT_EQ(f.cutShort, f.found == 3 ? 1 : 0) << err[0];
    EXPECT_EQ(err[1], "search: stopped after 0.5 s, the results are partial");
    std::set<std::string> printed;
    if (c.report) {
      const std::vector<std::string> lines = splitLines(r.out);
      ASSERT_GE(lines.size(), 6u) << r.out;
      EXPECT_EQ(lines[0], "Matching Files");
      for (size_t i = 2; i < lines.size() && !lines[i].empty(); ++i) printed.insert(lines[i]);
    } else {
      printed = matches(r.out, c.json);
    }
    for (const std::string& p : printed) EXPECT_TRUE(p == m1_ || p == m2_) << p;
    if (c.json) {
      const nlohmann::json summary = nlohmann::json::parse(splitLines(r.out).back());
      EXPECT_EQ(summary["type"], "summary");
      EXPECT_EQ(summary["complete"], false);
      EXPECT_EQ(summary["stopped_by"], "timeout");
      EXPECT_EQ(summary["cut_short"], f.cutShort);
      EXPECT_EQ(summary["found"], f.found);
      EXPECT_EQ(summary["matching"], printed.size());
    }
  }
}

// A reader that goes away (the first line was enough, or it never read) ends the
// search: status 0 and nothing on standard error.
TEST_F(LongSearch, AReaderThatGoesAwayEndsItQuietly) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    size_t readFirst;  // records read before the reader goes away
  };
  const Case cases[] = {
      {"-l after one path", {"-l", "-t", "2"}, 1},
      {"--json after one line", {"--json"}, 1},
      {"report, before anything was written", {"-t", "4"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(args(c.extra));
    if (c.readFirst > 0) child.readRecords(c.readFirst);
    child.closeOut();
    RunResult r = child.wait();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
  }
}

// A signal that comes as the report is finished, while the program tears its search
// down, ends it by that signal or not at all (status 0): the stop it calls never
// reaches a search already destroyed.
TEST(SearchSignal, SignalRightAfterTheReportEndsItCleanly) {
  ScratchDir tree;
  tree.write("a.txt", "needle\n");
  tree.write("sub/b.txt", "a needle\n");
  // Two titles with their rules, two matches, the blank lines after each section.
  constexpr size_t kReportLines = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child({"-d", tree.path(), "-p", "*.txt", "-r", "-s", "needle", "-t", "4"});
    child.readRecords(kReportLines);
    child.signal(SIGINT);
    RunResult r = child.wait();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), long{kReportLines}) << r.out;
    EXPECT_TRUE(r.signal == SIGINT || (r.signal == 0 && r.exitCode == 0))
        << "signal " << r.signal << ", exit code " << r.exitCode << ", " << r.err;
  }
}

// A tree of 120 matches in 12 directories, and files without the text between them.
class ManyMatches : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < 12; ++d) {
      for (int f = 0; f < 10; ++f) {
        const std::string dir = "d" + std::to_string(d) + "/e" + std::to_string(f % 3) + "/";
        tree_.write(dir + "hit" + std::to_string(f) + ".txt", "x needle y\n");
        tree_.write(dir + "miss" + std::to_string(f) + ".txt", "nothing here\n");
      }
    }
  }
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"-d", tree_.path(), "-p", "*.txt", "-r", "-s", "needle"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ScratchDir tree_;
};

// With --ordered the first N in walk order: the same bytes at every thread count, and
// the first N lines of the whole one-thread list.
TEST_F(ManyMatches, OrderedLimitIsTheFirstInWalkOrderAtEveryThreadCount) {
  RunResult all = runProgram(kSearch, args({"-l", "-t", "1"}));
  ASSERT_EQ(all.exitCode, 0);
  const std::vector<std::string> allLines = splitLines(all.out);
  ASSERT_EQ(allLines.size(), 120u);
  std::string firstSeven;
  for (size_t i = 0; i < 7; ++i) firstSeven += allLines[i] + "\n";
  for (const char* threads : {"1", "4", "15"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    RunResult r = runProgram(kSearch, args({"-l", "--ordered", "--max-files", "7", "-t", threads}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, firstSeven);
    EXPECT_EQ(r.err, "");
    RunResult j = runProgram(kSearch, args({"--json", "--ordered", "--max-files", "7", "-t", threads}));
    EXPECT_EQ(j.exitCode, 0);
    const std::vector<std::string> lines = splitLines(j.out);
    ASSERT_EQ(lines.size(), 8u) << j.out;
    for (size_t i = 0; i < 7; ++i)
      EXPECT_EQ(nlohmann::json::parse(lines[i])["path"]["text"], allLines[i]);
    const nlohmann::json summary = nlohmann::json::parse(lines[7]);
    EXPECT_EQ(summary["matching"], 7);
    EXPECT_EQ(summary["stopped_by"], "max-files");
  }
}

// Without --ordered, at most N real matches, in the report or the list; exit 0.
TEST_F(ManyMatches, LimitInTheOrderFoundGivesAtMostNRealMatches) {
  RunResult all = runProgram(kSearch, args({"-l", "-t", "1"}));
  const std::vector<std::string> allLines = splitLines(all.out);
  const std::set<std::string> real(allLines.begin(), allLines.end());
  RunResult list = runProgram(kSearch, args({"-l", "--max-files", "5", "-t", "8"}));
  EXPECT_EQ(list.exitCode, 0);
  const std::vector<std::string> listed = splitLines(list.out);
  EXPECT_EQ(listed.size(), 5u);
  for (const std::string& p : listed) EXPECT_TRUE(real.count(p)) << p;
  RunResult report = runProgram(kSearch, args({"--max-files", "3", "-t", "8"}));
  EXPECT_EQ(report.exitCode, 0);
  const std::vector<std::string> lines = splitLines(report.out);
  ASSERT_EQ(lines.size(), 9u) << report.out;  // titles, 3 matches, blank, titles, blank
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(real.count(lines[i])) << lines[i];
}

// --stats counts a whole search exactly: every file passed on and read whole.
TEST_F(ManyMatches, StatsLineOfACompleteSearch) {
  RunResult r = runProgram(kSearch, args({"-l", "--stats", "-t", "4"}));
  EXPECT_EQ(r.exitCode, 0);
  const std::vector<std::string> err = splitLines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  // 120 files of 11 bytes and 120 of 13.
  const std::string expected = "search: 240 found, 240 searched, 2 kB read, 120 matching, 0 errors, ";
  EXPECT_EQ(err[0].substr(0, expected.size()), expected) << err[0];
  EXPECT_EQ(err[0].substr(err[0].size() - 2), " s");
}

// A device that fails is named with the system's reason, whatever was being written.
TEST(SearchOutput, AFailedWriteSaysWhy) {
  ScratchDir tree;
  tree.write("a.txt", "needle\n");
  const std::vector<std::string> search{"-d", tree.path(), "-p", "*.txt", "-s", "needle"};
  std::vector<std::string> json = search;
  json.push_back("--json");
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"the report", search},
      {"--json", json},
      {"--version", {"--version"}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    RunResult r = runProgram(kSearch, args, "", StdoutSink::kDevFull);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string("search: cannot write the report to standard output: ") +
                         std::strerror(ENOSPC) + "\n");
  }
}

// Base64 as the JSON output writes it, decoded.
std::string unbase64(const std::string& in) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(kDigits.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A name holding any byte but '/' and NUL survives --json, as text or as bytes.
TEST(SearchJson, EveryByteOfAFileNameSurvives) {
  ScratchDir tree;
  std::set<std::string> names;
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    const std::string name = "n" + std::string(1, static_cast<char>(b)) + ".txt";
    tree.write(name, "needle\n");
    names.insert(tree.path() + "/" + name);
  }
  // And names that are valid UTF-8 beyond ASCII, and that only look like it.
  for (const std::string name : {"caf\xc3\xa9.txt", "\xe2\x82\xac.txt", "\xc3.txt", "\xed\xa0\x80.txt"}) {
    tree.write(name, "needle\n");
    names.insert(tree.path() + "/" + name);
  }
  RunResult r = runProgram(kSearch, {"-d", tree.path(), "-p", "*.txt", "-s", "needle", "--json", "-t", "4"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> decoded;
  for (const std::string& line : splitLines(r.out)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["type"] != "match") continue;
    const nlohmann::json& p = j["path"];
    decoded.insert(p.contains("text") ? p["text"].get<std::string>()
                                      : unbase64(p["bytes"].get<std::string>()));
  }
  EXPECT_EQ(decoded, names);
}

}  // namespace
