// The built search program beside GNU grep: on a generated tree, random queries of several
// fixed texts (given with -s, -e and -f), of all of several texts, and of regular expressions
// written in the part of the syntax both read alike, must list the same files as grep at one
// thread and at eight. The tree and the queries come from one fixed seed, printed with any
// query that differs, together with the files the two disagree on.
//
// Left out on purpose: the empty text (grep lists no empty file for it, search lists every
// file), and bytes outside ASCII and NUL bytes (grep's idea of binary files and locales).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

const std::string kSearch = SEARCH_BIN;
constexpr std::uint32_t kSeed = 20270104;

// The scanner's block: the big files put text across its edges.
constexpr size_t kBlock = 256 * 1024;

// `s` with newline, CR, tab and other control bytes written as escapes, for messages.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The full path of `name` on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The paths of `out` (one per line) relative to `root`, sorted.
std::vector<std::string> relativePaths(const std::string& out, const std::string& root) {
  std::vector<std::string> paths;
  for (std::string line : splitLines(out)) {
    if (line.rfind(root, 0) == 0) line.erase(0, root.size());
    while (!line.empty() && line.front() == '/') line.erase(0, 1);
    paths.push_back(line);
  }
  return sorted(paths);
}

// How a query's texts reach search.
enum class Given {
  kE,         // every text with -e
  kSThenE,    // the first with -s, the others with -e
  kFile,      // every text a line of one -f file
  kEAndFile,  // the first with -e, the others in an -f file
};

struct Query {
  std::vector<std::string> texts;  // none empty, none with a newline
  bool regex = false;
  bool allTexts = false;
  bool ignoreCase = false;
  Given given = Given::kE;
  bool fileEndsInNewline = true;  // for the -f forms: whether the file's last line has one
};

std::string describe(const Query& q) {
  std::string d = q.regex ? "expressions" : "fixed texts";
  for (const std::string& t : q.texts) d += " '" + shown(t) + "'";
  if (q.allTexts) d += " --all-texts";
  if (q.ignoreCase) d += " -i";
  static const char* givenNames[] = {"-e", "-s then -e", "-f", "-e then -f"};
  d += std::string(", given as ") + givenNames[static_cast<int>(q.given)];
  if ((q.given == Given::kFile || q.given == Given::kEAndFile) && !q.fileEndsInNewline)
    d += " (no final newline)";
  return d;
}

// --- the tree ------------------------------------------------------------------------------------

// The bytes the small files and the texts are made of: a few letters in both cases, blanks,
// CR and (in files) many newlines, so that short texts match some files and not others.
constexpr char kTextBytes[] = {'a', 'b', 'c', 'A', 'B', ' ', '\t', '\r'};

char textByte(std::mt19937& rng) {
  return kTextBytes[std::uniform_int_distribution<size_t>(0, sizeof kTextBytes - 1)(rng)];
}

// Filler ('z', which no text holds) with newlines now and then, so that what follows it is the
// first thing a text can match, at an offset of its own.
std::string filler(std::mt19937& rng, size_t n) {
  std::string s;
  std::uniform_int_distribution<int> pick(0, 29);
  for (size_t i = 0; i < n; ++i) s += pick(rng) == 0 ? '\n' : 'z';
  return s;
}

std::string smallContent(std::mt19937& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  if (percent(rng) < 12) return "";
  if (percent(rng) < 40) {
    // One short run of text bytes somewhere in filler.
    std::string s = filler(rng, std::uniform_int_distribution<size_t>(0, 300)(rng));
    const size_t n = std::uniform_int_distribution<size_t>(1, 10)(rng);
    for (size_t i = 0; i < n; ++i) s += percent(rng) < 10 ? '\n' : textByte(rng);
    s += filler(rng, std::uniform_int_distribution<size_t>(0, 40)(rng));
    if (percent(rng) < 70) s += '\n';
    return s;
  }
  // Short lines in most files, lines of dozens of bytes in some.
  const int newlines = percent(rng) < 70 ? 18 : 1;
  const size_t n = std::uniform_int_distribution<size_t>(1, 160)(rng);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += percent(rng) < newlines ? '\n' : textByte(rng);
  const int ending = percent(rng);
  if (ending < 30) {
    while (!s.empty() && s.back() == '\n') s.pop_back();  // no final newline
  } else if (ending < 80 && s.back() != '\n') {
    s += '\n';
  }
  if (s.empty()) s = "\n";  // a file of one empty line; the empty files are above
  return s;
}

// About 600 KiB of lines of filler ('z', which no text holds), `lineLength` bytes each, with
// short random runs of the text bytes written across every block edge and at a few random
// places.
std::string bigContent(std::mt19937& rng, size_t lineLength) {
  const size_t size = 2 * kBlock + 90 * 1024;
  std::string s(size, 'z');
  for (size_t i = lineLength; i < size; i += lineLength + 1) s[i] = '\n';
  auto plant = [&](size_t at) {
    const size_t n = std::uniform_int_distribution<size_t>(2, 8)(rng);
    for (size_t i = 0; i < n && at + i < size; ++i)
      s[at + i] = std::uniform_int_distribution<int>(0, 5)(rng) == 0 ? '\n' : textByte(rng);
  };
  for (size_t edge = kBlock; edge < size; edge += kBlock)
    plant(edge - std::uniform_int_distribution<size_t>(1, 6)(rng));
  for (int i = 0; i < 4; ++i) plant(std::uniform_int_distribution<size_t>(0, size - 1)(rng));
  return s;
}

// --- the queries ---------------------------------------------------------------------------------

std::string randomText(std::mt19937& rng) {
  const size_t n = std::uniform_int_distribution<size_t>(1, 4)(rng);
  std::string t;
  for (size_t i = 0; i < n; ++i) t += textByte(rng);
  return t;
}

// Random expressions of the part of the syntax GNU grep -E and the search engine read alike:
// literals (letters, blanks, CR), '.', bracket classes without escapes (grep takes a
// backslash in brackets literally), \s \S \w \W, groups, alternation, the repetitions * + ?
// {m} {m,} {m,n}, and ^ and $ at the ends of the top-level alternatives.
class ExpressionMaker {
 public:
  explicit ExpressionMaker(std::mt19937& rng) : rng_(rng) {}

  std::string make() {
    std::string e;
    const int branches = pick(1, 3) == 3 ? 2 : 1;
    for (int b = 0; b < branches; ++b) {
      if (b > 0) e += '|';
      if (pick(0, 3) == 0) e += '^';
      e += branch(0);
      if (pick(0, 3) == 0) e += '$';
    }
    return e;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string branch(int depth) {
    std::string b;
    const int pieces = pick(1, 4);
    for (int i = 0; i < pieces; ++i) b += piece(depth);
    return b;
  }

  std::string piece(int depth) {
    std::string a = atom(depth);
    switch (pick(0, 9)) {
      case 0: return a + "*";
      case 1: return a + "+";
      case 2: return a + "?";
      case 3: {
        const int m = pick(0, 2);
        const int n = pick(std::max(m, 1), 3);
        switch (pick(0, 2)) {
          case 0: return a + "{" + std::to_string(n) + "}";
          case 1: return a + "{" + std::to_string(m) + ",}";
          default: return a + "{" + std::to_string(m) + "," + std::to_string(n) + "}";
        }
      }
      default: return a;
    }
  }

  std::string atom(int depth) {
    static const char* classes[] = {"[ab]", "[^a]", "[a-c]", "[^ \t]", "[aB\r]", "[^b\r]",
                                    "\\s", "\\S", "\\w", "\\W", "."};
    const int kind = pick(0, 9);
    if (kind <= 5) return std::string(1, textByte(rng_));
    if (kind <= 8 || depth >= 2)
      return classes[std::uniform_int_distribution<size_t>(0, std::size(classes) - 1)(rng_)];
    std::string g = "(" + branch(depth + 1);
    if (pick(0, 2) == 0) g += "|" + branch(depth + 1);
    return g + ")";
  }

  std::mt19937& rng_;
};

// --- the comparison ------------------------------------------------------------------------------

class GrepDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    grep_ = onPath("grep");
    if (grep_.empty()) GTEST_SKIP() << "no grep on PATH";
    const RunResult version = runGrep({"--version"});
    if (version.exitCode != 0 || version.out.find("GNU grep") == std::string::npos)
      GTEST_SKIP() << "grep is not GNU grep";
    root_ = tree_.path();
  }

  // A few dozen small files over the text bytes, some empty, some without a final newline,
  // some with one short run of text bytes in filler, and two big ones.
  void makeRandomTree() {
    std::mt19937 rng(kSeed);
    static const char* dirs[] = {"", "d1/", "d1/d2/", "e/"};
    for (int i = 0; i < 60; ++i)
      tree_.write(std::string(dirs[i % 4]) + "f" + std::to_string(i) + ".txt",
                  smallContent(rng));
    // Big files: short lines, and lines longer than a block.
    tree_.write("d1/big-short-lines.txt", bigContent(rng, 60));
    tree_.write("e/big-long-lines.txt", bigContent(rng, 100 * 1024));
  }

  RunResult runGrep(const std::vector<std::string>& args) const {
    std::vector<std::string> words{"LC_ALL=C", grep_};
    words.insert(words.end(), args.begin(), args.end());
    return runProgram(onPath("env"), words);
  }

  // The files grep lists for `texts` (any of them), sorted and relative to the root.
  std::vector<std::string> grepAnyOf(const Query& q, const std::vector<std::string>& texts) {
    std::vector<std::string> args{q.regex ? "-rlE" : "-rlF"};
    if (q.ignoreCase) args.push_back("-i");
    for (const std::string& t : texts) {
      args.push_back("-e");
      args.push_back(t);
    }
    args.push_back(root_);
    const RunResult r = runGrep(args);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "grep failed for " << describe(q) << ": "
                                                    << r.err;
    return relativePaths(r.out, root_);
  }

  std::vector<std::string> grepExpected(const Query& q) {
    if (!q.allTexts) return grepAnyOf(q, q.texts);
    std::vector<std::string> all;
    for (size_t i = 0; i < q.texts.size(); ++i) {
      const std::vector<std::string> one = grepAnyOf(q, {q.texts[i]});
      if (i == 0) {
        all = one;
        continue;
      }
      std::vector<std::string> both;
      std::set_intersection(all.begin(), all.end(), one.begin(), one.end(),
                            std::back_inserter(both));
      all = both;
    }
    return all;
  }

  // Writes `texts` one a line to a scratch file and returns its path.
  std::string textFile(const std::vector<std::string>& texts, bool finalNewline) {
    std::string content;
    for (size_t i = 0; i < texts.size(); ++i) {
      content += texts[i];
      if (i + 1 < texts.size() || finalNewline) content += '\n';
    }
    return scratch_.write("texts" + std::to_string(files_++), content);
  }

  std::vector<std::string> searchArgs(const Query& q, int threads) {
    std::vector<std::string> args{"-d", root_, "-p", "*.*", "-r", "-l", "-t",
                                  std::to_string(threads)};
    if (q.regex) args.push_back("-E");
    if (q.allTexts) args.push_back("--all-texts");
    if (q.ignoreCase) args.push_back("-i");
    switch (q.given) {
      case Given::kE:
        for (const std::string& t : q.texts) args.insert(args.end(), {"-e", t});
        break;
      case Given::kSThenE:
        args.insert(args.end(), {"-s", q.texts[0]});
        for (size_t i = 1; i < q.texts.size(); ++i) args.insert(args.end(), {"-e", q.texts[i]});
        break;
      case Given::kFile:
        args.insert(args.end(), {"-f", textFile(q.texts, q.fileEndsInNewline)});
        break;
      case Given::kEAndFile:
        args.insert(args.end(), {"-e", q.texts[0]});
        args.insert(args.end(),
                    {"-f", textFile({q.texts.begin() + 1, q.texts.end()}, q.fileEndsInNewline)});
        break;
    }
    return args;
  }

  // The files grep disagrees on, each with its content when it is small.
  std::string disagreement(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> diff;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                  std::back_inserter(diff));
    std::string d;
    for (const std::string& p : diff) {
      const std::string content = swarmtest::readFile(root_ + "/" + p);
      d += "\n  " + p + (std::binary_search(a.begin(), a.end(), p) ? " (only search)"
                                                                    : " (only grep)");
      d += content.size() <= 200 ? ": '" + shown(content) + "'"
                                 : ": " + std::to_string(content.size()) + " bytes";
    }
    return d;
  }

  // Runs `q` through search at one thread and at eight and expects grep's list from both.
  void expectSameAsGrep(const Query& q, int caseNumber) {
    const std::vector<std::string> expected = grepExpected(q);
    // grep's -f reads the same file as search's: a check of the file and of the reference.
    if (!q.allTexts && q.given == Given::kFile) {
      const std::string file = textFile(q.texts, q.fileEndsInNewline);
      std::vector<std::string> args{q.regex ? "-rlE" : "-rlF"};
      if (q.ignoreCase) args.push_back("-i");
      args.insert(args.end(), {"-f", file, root_});
      EXPECT_EQ(relativePaths(runGrep(args).out, root_), expected)
          << "grep -f differs from grep -e: seed " << kSeed << ", case " << caseNumber << ": "
          << describe(q);
    }
    for (int threads : {1, 8}) {
      const RunResult r = runProgram(kSearch, searchArgs(q, threads));
      const std::string where = "seed " + std::to_string(kSeed) + ", case " +
                                std::to_string(caseNumber) + ", -t " + std::to_string(threads) +
                                ": " + describe(q);
      ASSERT_EQ(r.exitCode, 0) << where << "\n" << r.err;
      EXPECT_EQ(r.err, "") << where;
      const std::vector<std::string> got = relativePaths(r.out, root_);
      EXPECT_EQ(got, expected) << where << disagreement(got, expected);
    }
  }

  std::string grep_;
  ScratchDir tree_{"grepdiff-tree"};
  ScratchDir scratch_{"grepdiff-texts"};
  std::string root_;
  int files_ = 0;
};

// One row per kind of query: each makes its own random queries from its own seed.
struct QueryKind {
  const char* name;
  bool regex;
  bool allTexts;
  int queries;
};

const QueryKind kKinds[] = {
    {"several fixed texts, any of them", false, false, 60},
    {"several fixed texts, all of them", false, true, 40},
    {"expressions, any of them", true, false, 120},
    {"expressions, all of them", true, true, 30},
};

TEST_F(GrepDiff, RandomQueriesListWhatGrepLists) {
  makeRandomTree();
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    const QueryKind& kind = kKinds[k];
    SCOPED_TRACE(kind.name);
    std::mt19937 rng(kSeed + static_cast<std::uint32_t>(k) + 1);
    ExpressionMaker expressions(rng);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < kind.queries; ++i) {
      Query q;
      q.regex = kind.regex;
      q.allTexts = kind.allTexts;
      q.ignoreCase = percent(rng) < 25;
      // Expressions one at a time mostly, so that each one's answer is seen alone too.
      const int n = kind.regex && !kind.allTexts && percent(rng) < 60
                        ? 1
                        : std::uniform_int_distribution<int>(2, 5)(rng);
      for (int t = 0; t < n; ++t) q.texts.push_back(q.regex ? expressions.make() : randomText(rng));
      q.given = static_cast<Given>(std::uniform_int_distribution<int>(0, n > 1 ? 3 : 2)(rng));
      q.fileEndsInNewline = percent(rng) < 50;
      expectSameAsGrep(q, i);
      if (HasFatalFailure()) return;
    }
  }
}

// Matches that cross a block edge of the scanner on a line that began before it: the match
// starts `before` bytes ahead of the edge, on a line that starts `lineBefore` bytes ahead of it
// (0: the line is the file's first), and ends `after` bytes past the edge. Each file holds one
// such line in filler ('z'); every expression below is compared with grep over all of them.
struct EdgePlacement {
  size_t lineBefore;
  size_t before;
  size_t after;
};

const EdgePlacement kPlacements[] = {
    {20, 1, 1},      {20, 5, 300},     {100, 1, 1},    {100, 5, 300},   {100, 16, 1},
    {100, 17, 1},    {100, 40, 300},   {5000, 5, 1},   {5000, 16, 300}, {0, 1, 1},
    {0, 5, 300},     {0, 16, 1},       {0, 17, 300},   {0, 200, 1},
};

TEST_F(GrepDiff, MatchesAcrossABlockEdgeAsGrep) {
  for (size_t i = 0; i < std::size(kPlacements); ++i) {
    const EdgePlacement& p = kPlacements[i];
    std::string s(kBlock + p.after + 64, 'z');
    if (p.lineBefore > 0) s[kBlock - p.lineBefore] = '\n';
    s[kBlock - p.before] = 'a';
    s[kBlock + p.after] = 'B';
    s.back() = '\n';
    // The same, with the line ended just past the edge: the two letters on two lines.
    std::string split = s;
    split[kBlock] = '\n';
    tree_.write("edge" + std::to_string(i) + ".txt", s);
    tree_.write("split" + std::to_string(i) + ".txt", split);
  }
  const std::vector<std::vector<std::string>> queries{
      {"a.*B"}, {"a[^x]*B"}, {"az*B"}, {"a[a-z]+B"}, {"a\\w*B"}, {"az{0,400}B"},
      {"^z*az*B$"}, {"a.*B", "qqq"}, {"(a|c).+B"}, {"a\\S*B"},
  };
  for (size_t i = 0; i < queries.size(); ++i) {
    for (bool ignoreCase : {false, true}) {
      Query q;
      q.regex = true;
      q.texts = queries[i];
      q.ignoreCase = ignoreCase;
      expectSameAsGrep(q, static_cast<int>(i));
      if (HasFatalFailure()) return;
    }
  }
  // Fixed texts on either side of the edge, any of them and all of them.
  for (bool allTexts : {false, true}) {
    Query q;
    q.texts = {"za", "Bz"};
    q.allTexts = allTexts;
    expectSameAsGrep(q, allTexts ? 1 : 0);
  }
}

}  // namespace
