/*
 * Checks the search for several texts and expressions by compiling a query, scanning a file from a
 * scratch directory and comparing the indexes of the texts found. The same file is read whole and
 * in ranges, mostly at sizes small enough to cut matches apart, since the result must not depend
 * on where a read ends. The expected indexes are written by hand or, for random expressions,
 * worked out with std::regex on each line alone.
 */
#include "textsearch/MultiSearch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "filesystem/FileReads.h"
#include "tests/support/ScratchDir.h"
#include "textsearch/RangeSplit.h"
#include "textsearch/TextScanner.h"

namespace {

using FileSystem::CaseMode;
using FileSystem::MultiSearch;
using FileSystem::RangeSplit;
using FileSystem::ScanOutcome;
using FileSystem::TextQuery;
using FileSystem::TextScanner;
using swarmtest::ScratchDir;
using Texts = std::vector<std::uint32_t>;

// A failed compile is recorded here with its reason but does not stop the test, so callers check
// for null before they scan.
std::shared_ptr<const MultiSearch> compiled(TextQuery q) {
  std::string why;
  auto s = MultiSearch::compile(q, why);
  EXPECT_NE(s, nullptr) << why;
  return s;
}

// Writes `content` to a file of the scratch directory and opens it.
struct File {
  // The file name is the same each time, so one directory serves one File at a time.
  File(ScratchDir& dir, const std::string& content) : path(dir.path() + "/f") {
    dir.write("f", content);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~File() { ::close(fd); }
  std::string path;
  int fd = -1;
};

// The texts a whole scan finds, at the given block size.
Texts scanWhole(const std::shared_ptr<const MultiSearch>& s, const std::string& path,
                size_t blockSize, ScanOutcome& outcome) {
  TextScanner scanner(s, blockSize);
  outcome = scanner.scanFile(path).outcome;
  return scanner.foundTexts();
}

// The texts the ranges of `rangeSize` bytes find together, each range scanned by one of
// two scanners in turn.
Texts scanRanges(const std::shared_ptr<const MultiSearch>& s, const File& f, off_t size,
                 off_t rangeSize, ScanOutcome& outcome) {
  // Range 0 goes to b, range 1 to a, range 2 to b again. Each scanner thus jumps over its
  // neighbour's ranges and must carry nothing over from one to the next, and the two block sizes
  // have to agree on what they find together.
  TextScanner a(s, 5), b(s, 4096);
  RangeSplit split(f.fd, size, rangeSize);
  for (size_t i = 0; i < split.count(); ++i) split.scan(i, i % 2 ? a : b);
  outcome = split.outcome().outcome;
  return split.foundTexts();
}

// The indexes in expected are compared as a vector, so they must be increasing. None may be
// repeated either, because their number is compared with that of the texts to tell whether the
// file holds them all.
struct Case {
  const char* name;
  std::vector<std::string> texts;
  bool regex;
  std::string content;
  Texts expected;  // the texts the file holds, each within one line
};

// Every case is checked whole at several block sizes, and in ranges of several sizes:
// a match must be found wherever the reads cut it, and never across a line end.
const Case kLineRule[] = {
    {"texts on separate lines", {"foo", "bar", "baz"}, false, "xfoo\nbar\n", {0, 1}},
    {"a text across a newline", {"foo", "ob"}, false, "fo\no\nbar", {}},
    {"a text holding a newline never matches", {"a\nb", "b"}, false, "a\nb\n", {1}},
    {"the empty text is in every file", {"", "zz"}, false, "", {0}},
    {"the same text twice is two texts", {"ab", "ab"}, false, "xaby", {0, 1}},
    {"NUL bytes are bytes of the text",
     {std::string("a\0b", 3)},
     false,
     std::string("xa\0b\n", 5),
     {0}},
    {"a negated class does not take the newline", {"a[^x]b"}, true, "a\nb\n", {}},
    {"a negated class within a line", {"a[^x]b"}, true, "a\nb\nayb", {0}},
    {"\\s does not take the newline", {"a\\sb", "a\\s"}, true, "a\nb", {}},
    {"\\s within a line", {"a\\sb"}, true, "a\nb\na\tb\n", {0}},
    {"\\D and \\W do not take the newline", {"1\\D", "x\\W"}, true, "1\nx\n", {}},
    {"a.*b across lines", {"a.*b"}, true, "a\nb", {}},
    {"^ at a line start", {"^b", "^a"}, true, "ab\nb", {0, 1}},
    {"^ not inside a line", {"^b"}, true, "ab\n", {}},
    {"$ at a line end", {"a$"}, true, "xa\ny", {0}},
    {"$ on a last line without a newline", {"y$"}, true, "xa\ny", {0}},
    {"$ not inside a line", {"a$"}, true, "ab\n", {}},
    {"^$ on an empty line", {"^$"}, true, "a\n\nb\n", {0}},
    {"^$ on no empty line", {"^$"}, true, "a\nb\n", {}},
    {"^$ on a file of one newline", {"^$"}, true, "\n", {0}},
    {"^$ on an empty file", {"^$"}, true, "", {}},
    {"x* on a file with a line", {"x*"}, true, "abc", {0}},
    {"x* on an empty file", {"x*"}, true, "", {}},
    {"the empty expression", {"", "q"}, true, "", {0}},
    {"a CR before the newline is part of the line", {"a$", "a\\r$"}, true, "a\r\nb", {1}},
    {"a class may take the CR", {"a[^x]$"}, true, "a\r\n", {0}},
    {"`.` never takes the newline", {"."}, true, "\n\n", {}},
    {"alternation", {"std::(vector|map)<"}, true, "std::map<int>\n", {0}},
    {"a literal newline in an expression never matches", {"a\\nb"}, true, "a\nb\n", {}},
    {"bounded repetition", {"[A-Z][a-z]+[0-9]{3}"}, true, "Ab12\nAbc123\n", {0}},
    // Matches past the first 64 bytes of a scan, which a wide vector loop of the engine
    // can miss.
    {"texts past the 64th byte", {"pa", "qa"}, false, std::string(63, 'z') + "qa\n", {1}},
    {"an expression past the 64th byte", {"[^a]$"}, true, std::string(63, 'a') + "b\n", {0}},
    {"a line past the 64th byte",
     {"a.*B"},
     true,
     std::string(100, 'z') + "\nzzzzzzzzzzazzzzzB\n",
     {0}},
};

TEST(MultiSearchTest, LineRule) {
  ScratchDir dir;
  for (const Case& c : kLineRule) {
    SCOPED_TRACE(c.name);
    File f(dir, c.content);
    // One query is compiled three ways: which reports each text held, anyOf needs just one text,
    // and all needs every text. compiled() takes its query by value, so q can be changed between
    // the calls.
    TextQuery q{c.texts, c.regex, CaseMode::exact, false, true};
    auto which = compiled(q);
    q.wantTexts = false;
    auto anyOf = compiled(q);
    q.allTexts = true;
    auto all = compiled(q);
    if (!which || !anyOf || !all) continue;
    // For "texts on separate lines", expected has 2 of the 3 texts: the first two queries must
    // match the file and all must not.
    const bool matches = !c.expected.empty();
    const bool holdsAll = c.expected.size() == c.texts.size();
    // Block size 3 cuts "xfoo\nbar\n" into "xfo", "o\nb" and "ar\n", so both texts straddle two
    // blocks. The largest size takes each of these contents in one block.
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{256 * 1024}}) {
      SCOPED_TRACE("block size " + std::to_string(block));
      ScanOutcome o;
      EXPECT_EQ(scanWhole(which, f.path, block, o), c.expected);
      EXPECT_EQ(o == ScanOutcome::found, matches);
      // The indexes are ignored here: without allTexts or wantTexts a scan may stop at its first
      // match, so only the outcome is certain.
      scanWhole(anyOf, f.path, block, o);
      EXPECT_EQ(o == ScanOutcome::found, matches);
      scanWhole(all, f.path, block, o);
      EXPECT_EQ(o == ScanOutcome::found, holdsAll);
    }
    // An empty file has no bytes to divide into ranges, so it is only scanned whole.
    if (c.content.empty()) continue;
    // A text of three bytes does not fit in a range of one or two, so it is found only when a scan
    // reads on past the end of its range.
    for (off_t range : {off_t{1}, off_t{2}, off_t{3}, off_t{5}}) {
      SCOPED_TRACE("range size " + std::to_string(range));
      const off_t size = static_cast<off_t>(c.content.size());
      ScanOutcome o;
      EXPECT_EQ(scanRanges(which, f, size, range, o), c.expected);
      EXPECT_EQ(o == ScanOutcome::found, matches);
      scanRanges(all, f, size, range, o);
      EXPECT_EQ(o == ScanOutcome::found, holdsAll);
      scanRanges(anyOf, f, size, range, o);
      EXPECT_EQ(o == ScanOutcome::found, matches);
    }
  }
}

TEST(MultiSearchTest, LinesLongerThanWhatIsKeptAreReadBack) {
  ScratchDir dir;
  // Three MiB is more than the 1 MiB of a line that MultiScan keeps between blocks, so confirming
  // a match in such a line has to go back to the file.
  const std::string longLine(3 << 20, 'x');
  const std::string content = "a\n" + longLine + "y\n" + longLine + "\nb" + longLine + "z";
  File f(dir, content);
  // x[^y]$: only at the end of the second long line; a\s.: a candidate across the
  // first newline whose line must be read back to be rejected; b.*z: the last line.
  auto s = compiled({{"x[^y]$", "a\\s.", "b.*z", "y\\s"}, true, CaseMode::exact, false, true});
  ASSERT_NE(s, nullptr);
  ScanOutcome o;
  // y\s can only match over the newline after the y. That match ends at the start of the second
  // long line, which holds no y, so index 3 is not expected.
  EXPECT_EQ(scanWhole(s, f.path, 64 * 1024, o), (Texts{0, 2}));
  EXPECT_EQ(scanRanges(s, f, static_cast<off_t>(content.size()), 1 << 20, o), (Texts{0, 2}));
}

// The last text is a lower-case a-umlaut in UTF-8 and the file holds the upper-case one. Their
// second bytes, a4 and 84, differ by 0x20 just as ASCII cases do, yet they must not be folded
// together.
TEST(MultiSearchTest, IgnoreCaseFoldsAsciiLetters) {
  ScratchDir dir;
  File f(dir, "Foo\nBAR\n\xc3\x84");
  // Fixed texts and expressions are compiled by different engine calls, so folding is checked for
  // both.
  for (bool regex : {false, true}) {
    auto s = compiled({{"fOO", "bar", "\xc3\xa4"}, regex, CaseMode::ignoreAscii, false, true});
    ASSERT_NE(s, nullptr);
    ScanOutcome o;
    EXPECT_EQ(scanWhole(s, f.path, 4096, o), (Texts{0, 1})) << regex;
  }
}

TEST(MultiSearchTest, WhatDoesNotCompileSaysWhich) {
  struct Bad {
    std::vector<std::string> texts;
    const char* names;
  };
  // In the first entry "ok" is valid, so the message must name the second text and not merely the
  // first. The other two use a lookahead and a back-reference, which Hyperscan does not support.
  const Bad bad[] = {
      {{"ok", "(a"}, "\"(a\""},
      {{"(?=a)b"}, "\"(?=a)b\""},
      {{"(a)\\1"}, "\"(a)\\1\""},
  };
  for (const Bad& b : bad) {
    std::string why;
    EXPECT_EQ(MultiSearch::compile({b.texts, true, CaseMode::exact, false, false}, why), nullptr);
    EXPECT_NE(why.find(b.names), std::string::npos) << why;
    // The reason has to fit in a one-line message.
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
}

// Random expressions of a subset both engines read alike, against the same expression
// run by std::regex on each line alone.
TEST(MultiSearchTest, AgreesWithALineByLineSearch) {
  ScratchDir dir;
  // The fixed seed repeats the same rounds on each run, so a failure can be reproduced.
  std::mt19937 rng(20270104);
  const char* atoms[] = {"a", "b", "ab", ".", "[ab]", "[^a]", "\\s", "\\d", "\\w", "\\W", " ", "1"};
  // Gives 0 to n - 1, so pick(4) == 0 holds one time in four. n must not be 0, or n - 1 would wrap
  // around.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto expression = [&] {
    std::string e;
    if (pick(4) == 0) e += "^";
    const size_t parts = 1 + pick(4);
    // A repetition binds to the last character of a bare atom: "ab" with "{2}" matches abb, while
    // a group in brackets is repeated as a whole.
    for (size_t i = 0; i < parts; ++i) {
      std::string atom = atoms[pick(std::size(atoms))];
      if (pick(5) == 0) atom = "(" + atom + "|" + atoms[pick(std::size(atoms))] + ")";
      // The empty entry stands twice among six, so one part in three has no repetition.
      const char* reps[] = {"", "", "*", "+", "?", "{2}"};
      e += atom + reps[pick(std::size(reps))];
    }
    if (pick(4) == 0) e += "$";
    return e;
  };
  const char alphabet[] = "ab1 \n\t";
  for (int round = 0; round < 1000; ++round) {
    std::string content;
    const size_t length = pick(40);
    // sizeof counts the closing NUL of the literal; taking one off leaves the six characters to
    // pick from.
    for (size_t i = 0; i < length; ++i) content += alphabet[pick(sizeof alphabet - 1)];
    std::vector<std::string> exprs;
    for (int i = 0; i < 4; ++i) exprs.push_back(expression());
    Texts expected;
    for (std::uint32_t i = 0; i < exprs.size(); ++i) {
      const std::regex re(exprs[i]);
      size_t at = 0;
      // In "a\n" the position after the newline equals the size, so the loop ends there: no empty
      // line follows a final newline, and an empty file has no line at all. MultiScan keeps the
      // same rule.
      while (at < content.size()) {
        size_t nl = content.find('\n', at);
        // Without a further newline the length is npos, which takes the rest: "ab\nb" gives "ab",
        // then "b".
        const std::string line = content.substr(at, nl == std::string::npos ? nl : nl - at);
        if (std::regex_search(line, re)) {
          expected.push_back(i);
          // One line is enough, so each index is added once and in increasing order.
          break;
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
    }
    File f(dir, content);
    auto s = compiled({exprs, true, CaseMode::exact, false, true});
    ASSERT_NE(s, nullptr);
    ScanOutcome o;
    std::string shown = "content \"" + content + "\" expressions";
    for (auto& e : exprs) shown += " " + e;
    SCOPED_TRACE(shown);
    // Blocks of 1 to 8 bytes and, below, ranges of 1 to 6 cut the content, at most 39 bytes long,
    // in many places.
    EXPECT_EQ(scanWhole(s, f.path, 1 + pick(8), o), expected);
    if (!content.empty()) {
      EXPECT_EQ(scanRanges(s, f, static_cast<off_t>(content.size()), 1 + pick(6), o), expected);
    }
  }
}

}  // namespace
