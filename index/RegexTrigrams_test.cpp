// The trigram query of a regular expression: what it requires of each kind of piece,
// what it gives up on, and that it never rules out a string that holds a match.

#include "index/RegexTrigrams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "index/TrigramFilter.h"

namespace swarmindex {
namespace {

struct TrigramSet {
  explicit TrigramSet(const std::string& text) {
    for (std::uint32_t t : trigramsOf(text)) set.insert(t);
  }
  bool mayContain(std::uint32_t t) const { return set.count(t) != 0; }
  std::set<std::uint32_t> set;
};

struct Case {
  const char* pattern;
  const char* expected;  // TrigramQuery::describe
};

TEST(RegexTrigramsTest, QueriesOfPieces) {
  const Case cases[] = {
      // Literals: every trigram of a run of 3 or more, folded.
      {"abc", "abc"},
      {"abcd", "(abc bcd)"},
      {"ab", "*"},
      {"ABcD", "(abc bcd)"},
      {"", "*"},
      // Alternation is an OR; a short side makes it require nothing.
      {"abc|xyz", "(abc|xyz)"},
      {"abc|xy", "*"},
      {"abc|", "*"},
      // Concatenation crosses the sides: trigrams across the seam count.
      {"a(bc|xy)d", "((abc bcd)|(axy xyd))"},
      {"(abc|def)ghi", "((abc bcg cgh ghi)|(def efg fgh ghi))"},
      {"(ab)+(cd)+", "(abc bcd)"},
      // Classes of at most 8 bytes after folding are alternatives; larger ones break.
      {"ab[cd]e", "((abc bce)|(abd bde))"},
      {"[Aa][Bb][Cc]", "abc"},
      {"[a-c]xy", "(axy|bxy|cxy)"},
      {"[abcdefgh]xy", "(axy|bxy|cxy|dxy|exy|fxy|gxy|hxy)"},
      {"[abcdefghi]xy", "*"},
      {"abc[c-z]def", "(abc def)"},
      {"[^a]bcd", "bcd"},
      {"[]a]bc", "(]bc|abc)"},
      {"[[:alpha:]]abc", "abc"},
      {"[\\d]abc", "abc"},
      {"[.]ab", ".ab"},
      // `.` and wide escapes break the literal.
      {"abc.def", "(abc def)"},
      {"a.c", "*"},
      {".*", "*"},
      {"\\d\\d\\dabc\\s\\w", "abc"},
      // Repetition: one or more counts as one; zero or more requires nothing.
      {"abc+", "abc"},
      {"(abc)+d", "(abc bcd)"},
      {"abc+?d", "abc"},
      {"abc*", "*"},
      {"abcd*", "abc"},
      {"ab(cd)*ef", "*"},
      {"abc?d", "((abc bcd)|abd)"},
      {"abc{2,3}", "abc"},
      {"abc{2,}", "abc"},
      {"(abc){0,3}", "*"},
      {"x{0}abc", "abc"},
      // Zero-width pieces break nothing.
      {"^abc$", "abc"},
      {"\\babc\\b", "abc"},
      {"ab^cd", "(abc bcd)"},
      // Escapes that stand for a byte.
      {"a\\.bc", "(.bc a.b)"},
      {"abc\\x41", "(abc bca)"},
      {"\\tab", "\\x09ab"},
      // A newline is never within a match, nor are bytes from 0x80 taken as letters.
      {"abc\\ndef", "(abc def)"},
      {"abc\ndef", "(abc def)"},
      {"caf\xc3\xa9s", "caf"},
      {"[\xc3\xa9]abc", "abc"},
      // What the reader does not follow for sure: the whole expression requires nothing.
      {"(?=abc)abc", "*"},
      {"(?i)abc", "*"},
      {"(?x)a b c", "*"},
      {"(?#note)abc", "*"},
      {"(?<n>abc)", "*"},
      {"\\Qa(c\\Eabc", "*"},
      {"(abc)\\1", "*"},
      {"abc\\x{41}", "*"},
      {"abc\\x4", "*"},
      {"abc\\p{L}", "*"},
      {"abc{", "*"},
      {"abc{,2}", "*"},
      {"a**bcd", "*"},
      {"*abc", "*"},
      // Expressions that cannot be read at all.
      {"(abc", "*"},
      {"abc)", "*"},
      {"[abc", "*"},
      {"abc\\", "*"},
      {"[z-a]bcd", "*"},
      {"[[=a=]]bcd", "*"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(queryOfRegex(c.pattern).describe(), c.expected) << c.pattern;
}

// At most 64 alternative strings are kept: one more, and the alternation requires
// nothing.
TEST(RegexTrigramsTest, AlternativesPastTheBoundRequireNothing) {
  const auto words = [](int n) {
    std::string p;
    for (int i = 0; i < n; ++i) {
      if (i > 0) p += "|";
      p += std::string{'q', static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
    }
    return p;
  };
  EXPECT_FALSE(queryOfRegex(words(64)).requiresNothing());
  EXPECT_TRUE(queryOfRegex(words(65)).requiresNothing());
  // Classes crossed past the bound lose their strings, not the literal after them.
  const TrigramQuery q = queryOfRegex("[a-h][a-h][a-h]xyz");
  EXPECT_TRUE(q.admits(TrigramSet("abcxyz")));
  EXPECT_FALSE(q.admits(TrigramSet("abc xyz")));
  EXPECT_FALSE(q.admits(TrigramSet("abcxy")));
  // Groups deeper than the reader follows: nothing required, and no deep recursion.
  const auto nested = [](int n) { return std::string(n, '(') + "abc" + std::string(n, ')'); };
  EXPECT_EQ(queryOfRegex(nested(100)).describe(), "abc");
  EXPECT_TRUE(queryOfRegex(nested(100000)).requiresNothing());
}

TEST(RegexTrigramsTest, SeveralExpressions) {
  struct Texts {
    std::vector<std::string> texts;
    bool allTexts;
    const char* expected;
  };
  const Texts cases[] = {
      {{"abc", "x.z"}, false, "*"},
      {{"abc", "x.z"}, true, "abc"},
      {{"abc|def", "ghi"}, false, "(abc|def|ghi)"},
      {{"abc|def", "ghi"}, true, "((abc|def) ghi)"},
      {{"abc", ""}, false, "*"},
      {{"abc", ""}, true, "abc"},
      // As an expression, a newline is only a piece that requires nothing.
      {{"a\nbcd"}, false, "bcd"},
  };
  for (const Texts& c : cases)
    EXPECT_EQ(queryOfTexts(c.texts, true, c.allTexts).describe(), c.expected) << c.texts[0];
  EXPECT_EQ(queryOfTexts({"a.c", "ab\ncd"}, false, true).describe(), "-");
}

// Random small expressions over a small alphabet, each with strings that hold a match
// of it (by construction) and random ones: whenever std::regex finds a match in a
// string, the query admits the string's trigrams.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  char letter() { return "abcAB1x "[pick(8)]; }

  std::string noise() {
    std::string s;
    for (int n = pick(5); n > 0; --n) s.push_back(letter());
    return s;
  }

  // An expression, with a string it matches (unless it holds anchors) added to `sample`.
  std::string expr(int depth, std::string& sample) {
    switch (depth >= 3 ? pick(5) : pick(9)) {
      case 0: {
        const char c = "abcAB"[pick(5)];
        sample.push_back(pick(4) == 0 ? static_cast<char>(c ^ 0x20) : c);
        return std::string(1, c);
      }
      case 1:
        sample.push_back(letter());
        return pick(4) == 0 ? "\\w" : ".";
      case 2: {
        static const char* kClasses[] = {"ab", "aB", "Bc", "abcAB", "a-c", "1b"};
        const std::string members = kClasses[pick(6)];
        if (pick(3) == 0) {
          sample.push_back('x');
          return "[^" + members + "]";
        }
        sample.push_back(members == "a-c" ? "abc"[pick(3)] : members[pick(members.size())]);
        return "[" + members + "]";
      }
      case 3: {
        static const char* kEscapes[] = {"\\d", "\\s", "\\.", "\\b", "^", "$"};
        static const char* kMatched[] = {"1", " ", ".", "", "", ""};
        const int e = pick(6);
        sample += kMatched[e];
        return kEscapes[e];
      }
      case 4: {
        const char c = "abcAB"[pick(5)];
        sample.push_back(c);
        return std::string(1, c);
      }
      case 5:
      case 6: {
        std::string p;
        for (int n = 2 + pick(3); n > 0; --n) p += expr(depth + 1, sample);
        return p;
      }
      case 7: {
        const int n = 2 + pick(2), chosen = pick(n);
        std::string p = pick(2) == 0 ? "(" : "(?:";
        for (int i = 0; i < n; ++i) {
          std::string s;
          if (i > 0) p += "|";
          p += expr(depth + 1, s);
          if (i == chosen) sample += s;
        }
        return p + ")";
      }
      default: {
        static const char* kCounts[] = {"*", "+", "?", "{2}", "{1,3}", "{0,2}", "*?", "+?", "{2,}"};
        static const int kLeast[] = {0, 1, 0, 2, 1, 0, 0, 1, 2};
        const int q = pick(9);
        const int times = kLeast[q] + pick(2);
        std::string s;
        const std::string inner = "(?:" + expr(depth + 1, s) + ")" + kCounts[q];
        const bool upTo = q == 2 || q == 3 || q == 5;  // counts with a most
        const int most = q == 2 ? 1 : q == 3 ? 2 : q == 5 ? 2 : times;
        for (int i = 0; i < (upTo ? std::min(times, most) : times); ++i) sample += s;
        return inner;
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(RegexTrigramsTest, NeverRulesOutAStringThatHoldsAMatch) {
  Generator gen(20270104);
  for (int round = 0; round < 4000; ++round) {
    std::string sample;
    const std::string pattern = gen.expr(0, sample);
    const TrigramQuery query = queryOfRegex(pattern);
    const bool icase = gen.pick(2) == 0;
    std::regex re;
    try {
      re = std::regex(pattern, icase ? std::regex::ECMAScript | std::regex::icase
                                     : std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      ADD_FAILURE() << "the generator wrote what std::regex cannot read: " << pattern;
      continue;
    }
    std::vector<std::string> strings{sample, gen.noise() + sample + gen.noise()};
    for (int i = 0; i < 8; ++i) strings.push_back(gen.noise() + gen.noise() + gen.noise());
    for (const std::string& s : strings) {
      if (!std::regex_search(s, re)) continue;
      if (!query.admits(TrigramSet(s))) {
        ADD_FAILURE() << "'" << pattern << "'" << (icase ? " (ignoring case)" : "")
                      << " matches '" << s << "', whose trigrams its query "
                      << query.describe() << " rules out";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace swarmindex
