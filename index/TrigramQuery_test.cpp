// The trigram query: its simplification as it is built, its bound, what it makes of
// fixed texts, and its answers for a file's trigrams.

#include "index/TrigramQuery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "index/TrigramFilter.h"

namespace swarmindex {
namespace {

// The exact set of a text's trigrams, as a filter with no false positives.
struct TrigramSet {
  explicit TrigramSet(const std::string& text) {
    for (std::uint32_t t : trigramsOf(text)) set.insert(t);
  }
  bool mayContain(std::uint32_t t) const { return set.count(t) != 0; }
  std::set<std::uint32_t> set;
};

TrigramQuery tri(const char* s) { return TrigramQuery::ofText(s); }

TEST(TrigramQueryTest, SimplifiesAsItIsBuilt) {
  using Q = TrigramQuery;
  struct Case {
    const char* what;
    TrigramQuery query;
    const char* expected;
  };
  const Case cases[] = {
      {"and with nothing required", Q::both(Q::anything(), tri("abc")), "abc"},
      {"nothing required and", Q::both(tri("abc"), Q::anything()), "abc"},
      {"or with nothing required", Q::either(tri("abc"), Q::anything()), "*"},
      {"and with no match", Q::both(tri("abc"), Q::nothing()), "-"},
      {"or with no match", Q::either(Q::nothing(), tri("abc")), "abc"},
      {"nothing required or no match", Q::either(Q::anything(), Q::nothing()), "*"},
      {"the same trigram twice", Q::both(tri("abc"), tri("abc")), "abc"},
      {"the same or twice", Q::both(Q::either(tri("abc"), tri("xyz")), Q::either(tri("abc"),
                                                                              tri("xyz"))),
       "(abc|xyz)"},
      {"ands flattened", Q::both(Q::both(tri("abc"), tri("bcd")), tri("cde")), "(abc bcd cde)"},
      {"ors flattened", Q::either(tri("abc"), Q::either(tri("bcd"), tri("cde"))), "(abc|bcd|cde)"},
      {"an and within an or", Q::either(tri("abcd"), tri("xyz")), "((abc bcd)|xyz)"},
      {"an or within an and", Q::both(Q::either(tri("abc"), tri("xyz")), tri("mno")),
       "((abc|xyz) mno)"},
      {"a text's trigrams folded and distinct", tri("ABCabc"), "(abc bca cab)"},
      {"a short text", tri("ab"), "*"},
      {"bytes outside printable ascii", tri("a b\x01"), "(\\x20b\\x01 a\\x20b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.query.describe(), c.expected) << c.what;
}

TEST(TrigramQueryTest, StaysWithinItsBound) {
  std::vector<std::uint32_t> many;
  for (std::uint32_t t = 0; t < 3 * TrigramQuery::kMostNodes; ++t) many.push_back(t * 7 + 1);
  // An AND of more keeps part of them: still true of every match, and still a filter.
  const TrigramQuery all = TrigramQuery::allOf(many);
  EXPECT_LE(all.size(), TrigramQuery::kMostNodes);
  EXPECT_FALSE(all.requiresNothing());
  TrigramQuery grown;
  for (std::uint32_t t : many) grown = TrigramQuery::both(grown, TrigramQuery::trigram(t));
  EXPECT_LE(grown.size(), TrigramQuery::kMostNodes);
  EXPECT_FALSE(grown.requiresNothing());
  // An OR of more cannot drop a side: it requires nothing.
  TrigramQuery any = TrigramQuery::nothing();
  for (std::uint32_t t : many) any = TrigramQuery::either(any, TrigramQuery::trigram(t));
  EXPECT_TRUE(any.requiresNothing());
  // Nor when two large ANDs meet in an OR.
  std::vector<std::uint32_t> half(many.begin(), many.begin() + TrigramQuery::kMostNodes - 100);
  std::vector<std::uint32_t> other(many.end() - TrigramQuery::kMostNodes + 100, many.end());
  const TrigramQuery split =
      TrigramQuery::either(TrigramQuery::allOf(half), TrigramQuery::allOf(other));
  EXPECT_TRUE(split.requiresNothing());
}

// Many long texts share the bound: each keeps some of its trigrams, so the query still
// rules out a file that holds none of the texts, and admits each text's file.
TEST(TrigramQueryTest, ManyLongTextsKeepSomeTrigramsEach) {
  std::vector<std::string> texts;
  for (int i = 0; i < 256; ++i) {
    std::string t = "text " + std::to_string(i) + " ";
    while (t.size() < 40) t += static_cast<char>('a' + (i * 7 + t.size()) % 26);
    texts.push_back(t);
  }
  for (bool allTexts : {false, true}) {
    SCOPED_TRACE(allTexts ? "all" : "any");
    const TrigramQuery q = TrigramQuery::ofTexts(texts, allTexts);
    EXPECT_LE(q.size(), TrigramQuery::kMostNodes);
    EXPECT_FALSE(q.requiresNothing());
    EXPECT_FALSE(q.admits(TrigramSet("none of the texts")));
    std::string every;
    for (const std::string& t : texts) {
      every += t + "\n";
      if (!allTexts) { EXPECT_TRUE(q.admits(TrigramSet(t))) << t; }
    }
    EXPECT_TRUE(q.admits(TrigramSet(every)));
    // Without its last text, a file lacks what every text requires.
    if (allTexts) {
      EXPECT_FALSE(q.admits(TrigramSet(every.substr(0, every.size() - 41))));
    }
  }
  // Shrunk, an OR keeps each part's share and an AND what fits.
  const TrigramQuery orOfAnds = TrigramQuery::either(tri("abcdef"), tri("uvwxyz"));
  EXPECT_EQ(orOfAnds.shrunk(5).describe(), "(abc|uvw)");
  EXPECT_EQ(orOfAnds.shrunk(2).describe(), "*");
  EXPECT_EQ(tri("abcdef").shrunk(3).describe(), "(abc bcd)");
  EXPECT_EQ(tri("abcdef").shrunk(1).describe(), "abc");
}

TEST(TrigramQueryTest, OfFixedTexts) {
  struct Case {
    std::vector<std::string> texts;
    bool allTexts;
    const char* expected;
  };
  const Case cases[] = {
      {{"abcd"}, false, "(abc bcd)"},
      {{"abcd", "xyz"}, false, "((abc bcd)|xyz)"},
      {{"abcd", "xyz"}, true, "(abc bcd xyz)"},
      {{"ABCD", "abcd"}, false, "(abc bcd)"},
      // A text shorter than 3 bytes may be in any file: so may one of the texts.
      {{"abcd", "ab"}, false, "*"},
      {{"abcd", "ab"}, true, "(abc bcd)"},
      // The empty text is in every file.
      {{"abcd", ""}, false, "*"},
      {{"", "abcd"}, true, "(abc bcd)"},
      {{""}, true, "*"},
      // A text across a newline is never found: no file holds it.
      {{"ab\ncd", "xyz"}, false, "xyz"},
      {{"ab\ncd", "xyz"}, true, "-"},
      {{"a\nb"}, false, "-"},
      {{"\n", "x"}, false, "*"},
      {{}, false, "*"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& t : c.texts) line += "'" + t + "' ";
    EXPECT_EQ(TrigramQuery::ofTexts(c.texts, c.allTexts).describe(), c.expected)
        << line << (c.allTexts ? "all" : "any");
  }
}

TEST(TrigramQueryTest, AdmitsTheFilesWhoseTrigramsSatisfyIt) {
  const TrigramQuery q = TrigramQuery::both(TrigramQuery::either(tri("abc"), tri("xyz")),
                                            tri("MNOP"));
  struct Case {
    const char* text;
    bool admitted;
  };
  const Case cases[] = {
      {"abc mnop", true},   {"XYZ..MNOP", true}, {"abc xyz mno", false},
      {"mnop ab xy", false}, {"", false},        {"xyzmnop", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q.admits(TrigramSet(c.text)), c.admitted) << c.text;
    // The stored filter has no false negatives: it admits what the exact set does.
    if (c.admitted) {
      EXPECT_TRUE(q.admits(TrigramFilter::of(trigramsOf(c.text)))) << c.text;
    }
  }
  EXPECT_TRUE(TrigramQuery::anything().admits(TrigramSet("")));
  EXPECT_FALSE(TrigramQuery::nothing().admits(TrigramSet("abc")));
  // A file without a filter (no words) may hold anything.
  EXPECT_TRUE(q.admits(TrigramFilter{}));
}

}  // namespace
}  // namespace swarmindex
