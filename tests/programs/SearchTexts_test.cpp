// The built search program with several texts and regular expressions: which files
// each command line lists, which texts --json says a file holds, the lines that -f
// gives from a file and from standard input, the index's repeat of such a search, a
// big file split among searchers, and the answers to texts and expressions that
// cannot be searched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

const std::string kSearch = SEARCH_BIN;

using Texts = std::vector<std::uint32_t>;

// The names of the files a -l run listed, relative to `root` (ending in "/").
std::set<std::string> listedNames(const std::string& out, const std::string& root) {
  std::set<std::string> names;
  for (const std::string& line : splitLines(out)) {
    EXPECT_EQ(line.rfind(root, 0), 0u) << line;
    names.insert(line.substr(root.size()));
  }
  return names;
}

// The match objects of a --json run: file name (relative to `root`) -> "texts", or
// -> {kNoTexts} when the object has none. Checks that the last line is the summary.
constexpr std::uint32_t kNoTexts = 0xFFFFFFFF;
std::map<std::string, Texts> jsonMatches(const std::string& out, const std::string& root) {
  std::map<std::string, Texts> matches;
  const std::vector<std::string> lines = splitLines(out);
  EXPECT_FALSE(lines.empty());
  for (size_t i = 0; i < lines.size(); ++i) {
    const nlohmann::json j = nlohmann::json::parse(lines[i]);
    if (i + 1 == lines.size()) {
      EXPECT_EQ(j["type"], "summary") << lines[i];
      break;
    }
    EXPECT_EQ(j["type"], "match") << lines[i];
    const std::string path = j["path"]["text"];
    EXPECT_EQ(path.rfind(root, 0), 0u) << path;
    Texts texts{kNoTexts};
    if (j.contains("texts")) texts = j["texts"].get<Texts>();
    EXPECT_TRUE(matches.emplace(path.substr(root.size()), texts).second) << "twice: " << path;
  }
  return matches;
}

// A tree whose files tell the line rule's cases apart:
//   a.txt "alpha\nbeta\n"     b.txt "beta only\n"     c.txt "gamma\n"
//   crlf.txt "alpha\r\nx\r\n" nonl.txt "delta" (no newline at the end)
//   blank.txt "one\n\ntwo\n" (an empty line)  empty.txt ""  digits.txt "id 123\n"
// and, outside it, files of texts for -f.
class TextsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("a.txt", "alpha\nbeta\n");
    tree_.write("b.txt", "beta only\n");
    tree_.write("sub/c.txt", "gamma\n");
    tree_.write("crlf.txt", "alpha\r\nx\r\n");
    tree_.write("sub/nonl.txt", "delta");
    tree_.write("blank.txt", "one\n\ntwo\n");
    tree_.write("empty.txt", "");
    tree_.write("digits.txt", "id 123\n");
    root_ = tree_.path() + "/";
    lists_["WORDS"] = lists_dir_.write("words", "gamma\ndelta");
    lists_["CRWORDS"] = lists_dir_.write("crwords", "alpha\r\n");
    lists_["EMPTYLINE"] = lists_dir_.write("emptyline", "zeta\n\n");
    lists_["REGEXES"] = lists_dir_.write("regexes", "^gam\n[0-9]+\n");
  }

  // The search of the whole tree with `extra` (list names stand for their files).
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> words{"-d", root_, "-p", "*.txt", "-r"};
    for (const std::string& w : extra) {
      const auto list = lists_.find(w);
      words.push_back(list == lists_.end() ? w : list->second);
    }
    return words;
  }

  const std::set<std::string> all_{"a.txt",       "b.txt",     "sub/c.txt", "crlf.txt",
                                   "sub/nonl.txt", "blank.txt", "empty.txt", "digits.txt"};
  ScratchDir tree_;
  ScratchDir lists_dir_;
  std::string root_;
  std::map<std::string, std::string> lists_;
};

TEST_F(TextsTree, EachCommandLineListsTheFilesThatHoldItsTexts) {
  std::set<std::string> withALine = all_;
  withALine.erase("empty.txt");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::set<std::string> files;
  };
  const std::vector<Case> cases = {
      {"-e alone is the one text", {"-e", "beta"}, {"a.txt", "b.txt"}},
      {"-e beside -s: any one", {"-e", "alpha", "-s", "gamma"}, {"a.txt", "crlf.txt", "sub/c.txt"}},
      {"the empty -e matches every file, the empty one too", {"-e", ""}, all_},
      {"the empty text beside another matches every file", {"-e", "gamma", "-e", ""}, all_},
      {"-E -s '' is the empty text", {"-E", "-s", ""}, all_},
      {"a text holding a newline never matches", {"-e", "alpha\nbeta"}, {}},
      {"a text holding a newline beside one that matches",
       {"-e", "alpha\nbeta", "-e", "gamma"},
       {"sub/c.txt"}},
      {"--all-texts: each text, on different lines", {"-e", "alpha", "-e", "beta", "--all-texts"},
       {"a.txt"}},
      {"--all-texts with a text no file holds", {"-e", "alpha", "-e", "zeta", "--all-texts"}, {}},
      {"-i folds every text", {"-i", "-e", "GAMMA", "-e", "DeLtA"}, {"sub/c.txt", "sub/nonl.txt"}},
      {"a last line without a newline", {"-e", "zeta", "-e", "delta"}, {"sub/nonl.txt"}},
      {"-E ^$ is an empty line", {"-E", "-s", "^$"}, {"blank.txt"}},
      {"-E x* matches every file that has a line", {"-E", "-e", "x*"}, withALine},
      {"-E $ is not before a CR", {"-E", "-e", "alpha$"}, {"a.txt"}},
      {"-E a CR is an ordinary byte", {"-E", "-e", "alpha\r$"}, {"crlf.txt"}},
      {"-E ^ at each line's start", {"-E", "-e", "^beta"}, {"a.txt", "b.txt"}},
      {"-E $ at the end of a last line without a newline",
       {"-E", "-e", "ta$"},
       {"a.txt", "sub/nonl.txt"}},
      {"-E a repeated class", {"-E", "-e", "[0-9]{3}"}, {"digits.txt"}},
      {"-E \\d and \\s with -i", {"-E", "-i", "-e", "ID\\s\\d+"}, {"digits.txt"}},
      {"-E . never takes the newline", {"-E", "-e", "alpha.beta"}, {}},
      {"-E \\s never takes the newline", {"-E", "-e", "alpha\\sbeta"}, {}},
      {"-E [^x] never takes the newline", {"-E", "-e", "alpha[^x]beta"}, {}},
      {"-E alternation and repetition", {"-E", "-e", "gam+a|delt"}, {"sub/c.txt", "sub/nonl.txt"}},
      {"-E --all-texts", {"-E", "-e", "^al", "-e", "ta$", "--all-texts"}, {"a.txt"}},
      {"-f lines, the last without a newline", {"-f", "WORDS"}, {"sub/c.txt", "sub/nonl.txt"}},
      {"-f keeps a CR before the newline", {"-f", "CRWORDS"}, {"crlf.txt"}},
      {"-f's empty line is the empty text", {"-f", "EMPTYLINE"}, all_},
      {"-f of an empty file has no text and matches nothing", {"-f", "/dev/null"}, {}},
      {"-f of expressions", {"-E", "-f", "REGEXES"}, {"sub/c.txt", "digits.txt"}},
      {"-f beside -e and --all-texts",
       {"-e", "gamma", "-f", "WORDS", "--all-texts"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("-t ") + threads);
      std::vector<std::string> words = c.words;
      words.insert(words.end(), {"-l", "-t", threads});
      const RunResult r = runProgram(kSearch, args(words));
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(listedNames(r.out, root_), c.files);
    }
  }
}

// "-f -" reads standard input, at its place among the texts.
TEST_F(TextsTree, FileDashReadsStandardInput) {
  const std::string in = lists_dir_.write("stdin", "beta\nzeta");
  ChildSetup setup;
  setup.stdinPath = in;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::set<std::string> files;
  };
  const std::vector<Case> cases = {
      {"alone", {"-f", "-"}, {"a.txt", "b.txt"}},
      {"beside -e", {"-e", "gamma", "-f", "-"}, {"a.txt", "b.txt", "sub/c.txt"}},
      {"with --all-texts: zeta is in no file", {"-f", "-", "--all-texts"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-l", "-t", "2"});
    const RunResult r = runProgram(kSearch, args(words), "", StdoutSink::kCaptured, setup);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(listedNames(r.out, root_), c.files);
  }
}

// With more than one text each match says which texts its file holds, by index: -s
// first wherever it stands, then -e and -f's lines in order. One text: no "texts".
TEST_F(TextsTree, JsonMatchesSayWhichTextsEachFileHolds) {
  std::map<std::string, Texts> lineOnly;  // "^$" and "x*": x* in every file with a line
  for (const std::string& f : all_)
    if (f != "empty.txt") lineOnly[f] = {1};
  lineOnly["blank.txt"] = {0, 1};
  std::map<std::string, Texts> emptyBeside;  // "" and "gamma"
  for (const std::string& f : all_) emptyBeside[f] = {0};
  emptyBeside["sub/c.txt"] = {0, 1};
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, Texts> matches;
  };
  const std::vector<Case> cases = {
      {"three -e",
       {"-e", "alpha", "-e", "beta", "-e", "gamma"},
       {{"a.txt", {0, 1}}, {"b.txt", {1}}, {"sub/c.txt", {2}}, {"crlf.txt", {0}}}},
      {"-s first, then -e and -f's lines in order",
       {"-e", "alpha", "-s", "gamma", "-f", "WORDS"},
       {{"a.txt", {1}}, {"crlf.txt", {1}}, {"sub/c.txt", {0, 2}}, {"sub/nonl.txt", {3}}}},
      {"the same text twice is two texts",
       {"-e", "beta", "-e", "beta"},
       {{"a.txt", {0, 1}}, {"b.txt", {0, 1}}}},
      {"--all-texts", {"--all-texts", "-e", "alpha", "-e", "beta"}, {{"a.txt", {0, 1}}}},
      {"expressions that match an empty line", {"-E", "-e", "^$", "-e", "x*"}, lineOnly},
      {"the empty text beside another", {"-e", "", "-e", "gamma"}, emptyBeside},
      {"one text has no texts",
       {"-e", "alpha"},
       {{"a.txt", {kNoTexts}}, {"crlf.txt", {kNoTexts}}}},
      {"one expression has no texts", {"-E", "-e", "^gam"}, {{"sub/c.txt", {kNoTexts}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("-t ") + threads);
      std::vector<std::string> words = c.words;
      words.insert(words.end(), {"--json", "-t", threads});
      const RunResult r = runProgram(kSearch, args(words));
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(jsonMatches(r.out, root_), c.matches);
    }
  }
}

// An expression the engine cannot compile is one line on standard error naming it,
// exit 1, and nothing searched: no report, no JSON summary, no usage, and with
// --index no store made (the index is opened only once the query compiled).
TEST_F(TextsTree, ExpressionThatDoesNotCompileIsOneLineAndNothingSearched) {
  const ScratchDir stores;
  const std::string store = stores.file("store");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a syntax error", {"-E", "-e", "al(pha"}, "al(pha"},
      // The line may spell the backslash otherwise: the part before it names the text.
      {"a back-reference after a good one", {"-E", "-e", "gamma", "-e", "(a)\\1"}, "\"(a)"},
      {"a look-around", {"-E", "-s", "a(?=b)"}, "a(?=b)"},
      {"a class out of order", {"-E", "-f", "REGEXES", "-e", "[z-a]"}, "[z-a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<std::string>> outputs = {
        {"--json"}, {"-l"}, {"--stats"}, {"--index", "--index-dir", store}};
    for (const std::vector<std::string>& output : outputs) {
      SCOPED_TRACE(output.front());
      std::vector<std::string> words = c.words;
      words.insert(words.end(), output.begin(), output.end());
      words.insert(words.end(), {"-t", "2"});
      const RunResult r = runProgram(kSearch, args(words));
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      const std::vector<std::string> err = splitLines(r.err);
      ASSERT_EQ(err.size(), 1u) << r.err;
      EXPECT_EQ(err[0].rfind("search: ", 0), 0u) << err[0];
      EXPECT_NE(err[0].find(c.named), std::string::npos) << err[0];
      EXPECT_NE(::access(store.c_str(), F_OK), 0) << "a store was made";
    }
  }
}

// Waits, within the hang limit, until the clock is `age` past the change time of
// every file in `paths`: the index records only files older than the granularity
// of their file system's times.
void waitUntilOlder(const std::vector<std::string>& paths, std::chrono::milliseconds age) {
  std::int64_t newest = 0;  // ns since the epoch
  for (const std::string& p : paths) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    newest = std::max(newest, std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
  }
  const swarmtest::Deadline deadline;
  for (;;) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    if (nowNs > newest + age.count() * 1000000) return;
    ASSERT_GT(deadline.left().count(), 0) << "the clock did not pass the files' times";
    ::usleep(5000);
  }
}

// An indexed search of several texts or an expression lists on its repeat, through
// the store, what it listed the first time: the index knows every text. (Given only
// one of them, the repeat would leave out the files that hold only the others.)
TEST_F(TextsTree, IndexedRepeatListsTheSameFiles) {
  std::vector<std::string> files;
  for (const std::string& f : all_) files.push_back(root_ + f);
  waitUntilOlder(files, std::chrono::milliseconds(100));
  const ScratchDir stores;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::set<std::string> files;
  };
  const std::vector<Case> cases = {
      {"-s and -e", {"-s", "alpha", "-e", "gamma"}, {"a.txt", "crlf.txt", "sub/c.txt"}},
      {"-e alone", {"-e", "delta"}, {"sub/nonl.txt"}},
      {"--all-texts", {"-e", "alpha", "-e", "beta", "--all-texts"}, {"a.txt"}},
      {"-f", {"-f", "WORDS"}, {"sub/c.txt", "sub/nonl.txt"}},
      {"-E", {"-E", "-e", "^gam+a$", "-e", "only$"}, {"sub/c.txt", "b.txt"}},
      {"-E -i", {"-E", "-i", "-e", "ID [0-9]+"}, {"digits.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = stores.file("store" + std::to_string(&c - cases.data()));
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-l", "-t", "2", "--index", "--index-dir", folder});
    for (const char* run : {"first", "repeat"}) {
      SCOPED_TRACE(run);
      const RunResult r = runProgram(kSearch, args(words));
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(listedNames(r.out, root_), c.files);
    }
  }
}

// A file past the size searchers share (16 MiB), split among four of them: every
// range's texts count, for --all-texts and for "texts", whichever range holds each
// (one straddles the first range's end).
TEST(SearchTextsBigFile, RangesCombineWhatEachFound) {
  ScratchDir tree;
  const std::string big = tree.write("big.txt", "");
  const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{40} << 20), 0);  // sparse: zeros, no disk
  const std::pair<off_t, std::string> placed[] = {
      {0, "alpha\n"},
      {(off_t{8} << 20) - 3, "\ndelta\n"},
      {off_t{20} << 20, "\ngamma\n"},
      {(off_t{40} << 20) - 6, "\nbeta\n"},
  };
  for (const auto& [at, bytes] : placed)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const std::string root = tree.path() + "/";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, Texts> matches;
  };
  const std::vector<Case> cases = {
      {"texts of every range",
       {"-e", "zeta", "-e", "beta", "-e", "alpha", "-e", "gamma", "-e", "delta"},
       {{"big.txt", {1, 2, 3, 4}}}},
      {"--all-texts of every range",
       {"--all-texts", "-e", "beta", "-e", "alpha", "-e", "gamma", "-e", "delta"},
       {{"big.txt", {0, 1, 2, 3}}}},
      {"--all-texts with one no range holds",
       {"--all-texts", "-e", "beta", "-e", "alpha", "-e", "zeta"},
       {}},
      {"expressions of every range",
       {"-E", "-e", "^alpha$", "-e", "^beta$", "-e", "gam+a", "-e", "^d.lta$", "-e", "z{2}"},
       {{"big.txt", {0, 1, 2, 3}}}},
      {"--all-texts of expressions",
       {"-E", "--all-texts", "-e", "^beta$", "-e", "^d.lta$", "-e", "alpha"},
       {{"big.txt", {0, 1, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words{"-d", root, "-p", "*.txt", "--json", "-t", "4"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const RunResult r = runProgram(kSearch, words);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(jsonMatches(r.out, root), c.matches);
  }
}

// 100,000 texts from -f, with and without -i: the search runs and finds the files
// holding the first and the last of them, or says in one line why it cannot, exit 1;
// it never aborts or hangs.
TEST(SearchManyTexts, HundredThousandTextsSearchOrSayWhy) {
  ScratchDir tree;
  ScratchDir lists;
  std::string words;
  for (int i = 0; i < 100000; ++i) words += "word" + std::to_string(i * 7919 + 13) + "x\n";
  const std::string list = lists.write("words", words);
  tree.write("last.txt", "some text\nthe word" + std::to_string(99999 * 7919 + 13) + "x here\n");
  tree.write("upper.txt", "THE WORD13X\n");
  tree.write("miss.txt", "word13 without its end\n");
  const std::string root = tree.path() + "/";
  for (const bool ignoreCase : {false, true}) {
    SCOPED_TRACE(ignoreCase ? "-i" : "exact");
    std::vector<std::string> args{"-d", root, "-p", "*.txt", "-f", list, "-l", "-t", "4"};
    if (ignoreCase) args.push_back("-i");
    const RunResult r = runProgram(kSearch, args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    if (r.exitCode == 0) {
      EXPECT_EQ(r.err, "");
      std::set<std::string> expected{"last.txt"};
      if (ignoreCase) expected.insert("upper.txt");
      EXPECT_EQ(listedNames(r.out, root), expected);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      const std::vector<std::string> err = splitLines(r.err);
      ASSERT_EQ(err.size(), 1u) << r.err;
      EXPECT_EQ(err[0].rfind("search: ", 0), 0u) << err[0];
    }
  }
}

}  // namespace
