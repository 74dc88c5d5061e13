#include "textsearch/BlockSearch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Deadline.h"
#include "textsearch/internal/BlockSearchLoops.h"
#include "textsearch/internal/SameBytes.h"

namespace {

using FileSystem::BlockSearch;
namespace internal = FileSystem::internal;

// The ways to search one text: each vector loop this CPU runs, followed by the
// one-byte search as BlockSearch does it; the one-byte search alone; and BlockSearch
// with the loop this build chose.
struct Searcher {
  const char* name;
  internal::FilterLoop loop;  // unused for "BlockSearch"
  bool viaBlockSearch;
};

std::vector<Searcher> searchers() {
  std::vector<Searcher> all = {{"one-byte search alone", nullptr, false},
                               {"BlockSearch", nullptr, true}};
  if (internal::sse2Loop() != nullptr) all.push_back({"SSE2 loop", internal::sse2Loop(), false});
  if (internal::avx2Loop() != nullptr) all.push_back({"AVX2 loop", internal::avx2Loop(), false});
  return all;
}

// Offset of the first occurrence of `text` in `data` found by `s`, or npos.
size_t findWith(const Searcher& s, std::string_view data, const std::string& text) {
  const char* hit = s.viaBlockSearch
                        ? BlockSearch(text).find(data.data(), data.size())
                        : internal::findText(data.data(), data.size(), text,
                                             internal::chooseFilterPositions(text), s.loop);
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(hit - data.data());
}

// Runs `f` on a thread of its own and gives its answer, or nullopt when it has not
// answered within the hang limit. A search that spins is then left running; the
// thread owns everything it uses.
template <typename F>
std::optional<size_t> withinHangLimit(F f) {
  auto task = std::make_shared<std::packaged_task<size_t()>>(std::move(f));
  std::future<size_t> answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(swarmtest::kHangLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A near miss is a place where the three filter bytes match and the text does not.
// The loop must step on to the next candidate in the same block: a wrong step spins
// for ever on the near miss, or skips the real text just after it.
TEST(BlockSearchTest, NearMissAtTheStartOfAVectorBlockThenTheText) {
  const std::string text = "Qxzjv-needle";  // no '.', the filler
  const std::array<size_t, 3> at = internal::chooseFilterPositions(text);
  size_t spare = 0;  // an index the filter does not test
  while (spare == at[0] || spare == at[1] || spare == at[2]) ++spare;
  std::string nearMiss = text;
  nearMiss[spare] = '.';

  struct Case {
    size_t nearMissAt;
    std::optional<size_t> textAt;  // nullopt: only the near miss
  };
  std::vector<Case> cases;
  for (size_t offset : {0, 16, 32, 64}) {
    cases.push_back({offset, std::nullopt});
    cases.push_back({offset, offset + text.size() + 1});  // the same block of either width
    cases.push_back({offset, offset + 40});               // a later block
  }
  for (const Searcher& s : searchers()) {
    for (const Case& c : cases) {
      std::string data(160 + text.size(), '.');
      data.replace(c.nearMissAt, nearMiss.size(), nearMiss);
      if (c.textAt) data.replace(*c.textAt, text.size(), text);
      const std::string row = std::string(s.name) + ": near miss at " +
                              std::to_string(c.nearMissAt) + ", text at " +
                              (c.textAt ? std::to_string(*c.textAt) : std::string("none"));
      std::optional<size_t> got =
          withinHangLimit([s, data, text] { return findWith(s, data, text); });
      ASSERT_TRUE(got.has_value()) << row << ": the search did not finish";
      EXPECT_EQ(*got, c.textAt.value_or(std::string_view::npos)) << row;
    }
  }
}

// Every search against std::string_view::find, over random data from a tiny
// alphabet (full of partial matches) and texts of every length up to past two
// vector widths, placed at every kind of offset.
TEST(BlockSearchTest, EverySearchAgreesWithAPlainFind) {
  std::mt19937 rng(20250101);
  std::uniform_int_distribution<int> letter(0, 2);
  std::uniform_int_distribution<size_t> dataLength(0, 200);
  std::uniform_int_distribution<size_t> textLength(1, 70);
  const char alphabet[] = "abn";
  const std::vector<Searcher> all = searchers();
  for (int i = 0; i < 3000; ++i) {
    std::string data(dataLength(rng), ' ');
    for (char& ch : data) ch = alphabet[letter(rng)];
    std::string text(textLength(rng), ' ');
    for (char& ch : text) ch = alphabet[letter(rng)];
    if (i % 2 == 0 && text.size() <= data.size()) {
      std::uniform_int_distribution<size_t> place(0, data.size() - text.size());
      data.replace(place(rng), text.size(), text);
    }
    const size_t expected = std::string_view(data).find(text);
    for (const Searcher& s : all) {
      ASSERT_EQ(findWith(s, data, text), expected)
          << s.name << ", round " << i << ", text '" << text << "', data '" << data << "'";
    }
  }
}

TEST(BlockSearchTest, EmptyTextIsAtTheStartAndShortDataHoldsNothing) {
  const std::string data = "abc";
  EXPECT_EQ(BlockSearch("").find(data.data(), data.size()), data.data());
  EXPECT_EQ(BlockSearch("").find(data.data(), 0), data.data());
  EXPECT_EQ(BlockSearch("abcd").find(data.data(), data.size()), nullptr);
  EXPECT_EQ(BlockSearch("c").find(data.data(), data.size()), data.data() + 2);
  EXPECT_EQ(BlockSearch("abc").text(), "abc");
}

// The filter tests the rarest byte first, and prefers a byte value it has not chosen
// yet to a repeat of one it has, so that the three tests filter out the most.
TEST(BlockSearchTest, FilterBytesAreTheRarestDistinctValues) {
  ASSERT_LT(internal::byteRank('z'), internal::byteRank('e'));
  ASSERT_LT(internal::byteRank('Q'), internal::byteRank('z'));
  struct Case {
    const char* text;
    std::array<size_t, 3> expected;
  };
  const Case cases[] = {
      {"", {0, 0, 0}},     {"e", {0, 0, 0}},
      {"ez", {1, 0, 0}},   {"ze", {0, 1, 1}},  // two bytes: the last index repeats, not the first
      {"eze", {1, 0, 2}},  {"eee", {0, 1, 2}},
      {"zez", {0, 1, 2}},  // the other 'e' value before the second 'z'
      {"eQze", {1, 2, 0}}, {"zzQzz", {2, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::chooseFilterPositions(c.text), c.expected) << "text '" << c.text << "'";
    EXPECT_EQ(BlockSearch(c.text).filterPositions(), c.expected) << "text '" << c.text << "'";
  }
}

// ---------------------------------------------------------------------------
// Ignoring ASCII case.

using FileSystem::CaseMode;

// The ways to search ignoring case: each folded vector loop this CPU runs followed by
// the scan, the scan alone, and BlockSearch in CaseMode::ignoreAscii.
std::vector<Searcher> foldedSearchers() {
  std::vector<Searcher> all = {{"folded scan alone", nullptr, false},
                               {"BlockSearch ignoring case", nullptr, true}};
  if (internal::sse2FoldedLoop() != nullptr)
    all.push_back({"SSE2 folded loop", internal::sse2FoldedLoop(), false});
  if (internal::avx2FoldedLoop() != nullptr)
    all.push_back({"AVX2 folded loop", internal::avx2FoldedLoop(), false});
  return all;
}

size_t findFoldedWith(const Searcher& s, std::string_view data, const std::string& text) {
  const std::string folded = internal::foldAscii(text);
  const char* hit =
      s.viaBlockSearch
          ? BlockSearch(text, CaseMode::ignoreAscii).find(data.data(), data.size())
          : internal::findFoldedText(data.data(), data.size(), folded,
                                     internal::chooseFilterPositionsIgnoringCase(folded), s.loop);
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(hit - data.data());
}

// The reference: every start in turn, each byte compared after lowering A-Z alone.
size_t referenceFoldedFind(std::string_view data, std::string_view text) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t k = 0; k + text.size() <= data.size(); ++k) {
    bool same = true;
    for (size_t i = 0; i < text.size() && same; ++i) same = fold(data[k + i]) == fold(text[i]);
    if (same) return k;
  }
  return std::string_view::npos;
}

// The vector loops keep a data byte when, with the text byte's fold mask set, it
// equals the folded text byte: exactly the bytes that fold to it, for every pair, so
// the filter drops nothing the fold would match and keeps nothing it would not.
TEST(BlockSearchIgnoreCaseTest, FoldMaskKeepsExactlyTheBytesThatFoldToTheText) {
  for (int t = 0; t < 256; ++t) {
    const auto folded = static_cast<char>(internal::foldByte(static_cast<unsigned char>(t)));
    for (int d = 0; d < 256; ++d) {
      const auto data = static_cast<char>(d);
      const bool kept = static_cast<char>(data | internal::foldMask(folded)) == folded;
      EXPECT_EQ(kept, internal::foldByte(static_cast<unsigned char>(d)) ==
                          static_cast<unsigned char>(folded))
          << "text " << t << ", data " << d;
    }
  }
}

struct FoldCase {
  const char* name;
  std::string data;
  std::string text;
  size_t expected;  // npos: not found
};

TEST(BlockSearchIgnoreCaseTest, LettersMatchEitherCaseAndEveryOtherByteExactly) {
  constexpr size_t npos = std::string_view::npos;
  const std::string pad(40, '.');  // puts the text past a whole vector block
  const std::vector<FoldCase> cases = {
      {"same case", pad + "needle", "needle", 40},
      {"data in capitals", pad + "NEEDLE", "needle", 40},
      {"text in capitals", pad + "needle", "NEEDLE", 40},
      {"mixed both ways", pad + "nEeDlE", "NeEdLe", 40},
      {"digits and punctuation exactly", pad + "Vector<INT>::size_t x1", "vector<int>::SIZE_T X1",
       40},
      // Pairs that differ in bit 5 but are not letters never match each other.
      {"@ is not `", pad + "`abc", "@ABC", npos},
      {"[ is not {", pad + "{x", "[x", npos},
      {"] is not }", pad + "}x", "]x", npos},
      {"^ is not ~", pad + "~x", "^x", npos},
      {"_ is not DEL", pad + "\x7fx", "_x", npos},
      {"digit 1 is not !", pad + "!x", "1x", npos},
      // Bytes above 127 compare exactly: UTF-8 letters are not folded.
      {"e acute stays", pad + "caf\xc3\x89", "caf\xc3\xa9", npos},
      {"e acute exact", pad + "CAF\xc3\xa9", "caf\xc3\xa9", 40},
      {"high bytes that differ in bit 5", pad + "\xc1Z", "\xe1z", npos},
      {"first of several", pad + "xxNEEDLExxneedle", "Needle", 42},
      {"one letter", pad + "Q", "q", 40},
      {"one non-letter", pad + "#", "#", 40},
      {"at the very start", "NeEdle" + pad, "needle", 0},
      {"at the very end", pad + pad + "NEEDLe", "needle", 80},
      {"text longer than data", "ab", "abc", npos},
      {"empty text", "abc", "", 0},
      {"empty text over more than one vector", pad + pad, "", 0},
  };
  for (const Searcher& s : foldedSearchers()) {
    for (const FoldCase& c : cases) {
      ASSERT_EQ(referenceFoldedFind(c.data, c.text), c.expected) << c.name << " (reference)";
      EXPECT_EQ(findFoldedWith(s, c.data, c.text), c.expected) << s.name << ": " << c.name;
    }
  }
}

// Every folded search against the reference, over random data from a tiny alphabet
// of letters in both cases and their bit-5 partners that are not letters, with
// texts up to past two vector widths, the text placed in some rounds with its case
// changed at random; and a near miss at the vector block starts.
TEST(BlockSearchIgnoreCaseTest, EveryFoldedSearchAgreesWithTheReference) {
  std::mt19937 rng(20261221);
  const char alphabet[] = "aAbB@`[{";
  std::uniform_int_distribution<int> letter(0, 7);
  std::uniform_int_distribution<size_t> dataLength(0, 200);
  std::uniform_int_distribution<size_t> textLength(1, 70);
  std::uniform_int_distribution<int> coin(0, 1);
  const std::vector<Searcher> all = foldedSearchers();
  for (int i = 0; i < 3000; ++i) {
    std::string data(dataLength(rng), ' ');
    for (char& ch : data) ch = alphabet[letter(rng)];
    std::string text(textLength(rng), ' ');
    for (char& ch : text) ch = alphabet[letter(rng)];
    if (i % 2 == 0 && text.size() <= data.size()) {
      std::string placed = text;
      for (char& ch : placed)
        if (coin(rng) == 1 && ((ch | 0x20) == 'a' || (ch | 0x20) == 'b')) ch ^= 0x20;
      std::uniform_int_distribution<size_t> place(0, data.size() - text.size());
      data.replace(place(rng), placed.size(), placed);
    }
    const size_t expected = referenceFoldedFind(data, text);
    for (const Searcher& s : all) {
      ASSERT_EQ(findFoldedWith(s, data, text), expected)
          << s.name << ", round " << i << ", text '" << text << "', data '" << data << "'";
    }
  }
}

TEST(BlockSearchIgnoreCaseTest, NearMissAtTheStartOfAVectorBlockThenTheText) {
  const std::string text = "Qxzjv-Needle";
  const std::string folded = internal::foldAscii(text);
  const std::array<size_t, 3> at = internal::chooseFilterPositionsIgnoringCase(folded);
  size_t spare = 0;
  while (spare == at[0] || spare == at[1] || spare == at[2]) ++spare;
  std::string nearMiss = "QXZJV-NEEDLE";
  nearMiss[spare] = '.';
  for (const Searcher& s : foldedSearchers()) {
    for (size_t offset : {0, 16, 32, 64}) {
      std::string data(160 + text.size(), '.');
      data.replace(offset, nearMiss.size(), nearMiss);
      const size_t textAt = offset + 40;
      data.replace(textAt, text.size(), "qXzJv-nEeDlE");
      std::optional<size_t> got =
          withinHangLimit([s, data, text] { return findFoldedWith(s, data, text); });
      ASSERT_TRUE(got.has_value()) << s.name << ": the search did not finish";
      EXPECT_EQ(*got, textAt) << s.name << ", near miss at " << offset;
    }
  }
}

TEST(BlockSearchIgnoreCaseTest, FilterCountsALetterInBothCasesAndAsOneValue) {
  ASSERT_LT(internal::byteRank('z'), internal::byteRank('e'));
  struct Case {
    const char* folded;
    std::array<size_t, 3> expected;
  };
  // The two z's are one value, so the second comes after the 'e'.
  const Case cases[] = {
      {"", {0, 0, 0}},
      {"e", {0, 0, 0}},
      {"ez", {1, 0, 0}},
      {"zez", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::chooseFilterPositionsIgnoringCase(c.folded), c.expected)
        << "text '" << c.folded << "'";
  }
  // The choice looks at the folded text: the case of the text does not change it.
  EXPECT_EQ(BlockSearch("ZeZ", CaseMode::ignoreAscii).filterPositions(),
            BlockSearch("zez", CaseMode::ignoreAscii).filterPositions());
  EXPECT_EQ(BlockSearch("ZeZ", CaseMode::ignoreAscii).text(), "ZeZ");
  EXPECT_EQ(BlockSearch("ZeZ", CaseMode::ignoreAscii).caseMode(), CaseMode::ignoreAscii);
  EXPECT_EQ(BlockSearch("ZeZ").caseMode(), CaseMode::exact);
}

// Two pages, the second of which cannot be read: a range that ends at `guard()` has
// no readable byte past it, so a read past its end faults.
class GuardedPage {
 public:
  GuardedPage() {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* area =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::runtime_error("mmap");
    area_ = static_cast<char*>(area);
    if (::mprotect(area_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  }
  ~GuardedPage() { ::munmap(area_, 2 * page_); }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  char* guard() const { return area_ + page_; }
  size_t page() const { return page_; }

 private:
  size_t page_ = 0;
  char* area_ = nullptr;
};

// Each search, exact or ignoring case, looks only at the starts whose whole text
// lies in its range: it neither counts nor reads a byte past the range. The range ends
// one byte before a page that cannot be read, where the byte past the range completes
// the text (a start counted past the range matches), or right at that page, after the
// text's first n - 1 bytes (a read past it faults). The lengths put the range's end at
// every place of a vector block; the texts have their rarest byte last, first, or
// nowhere in particular.
TEST(BlockSearchBoundsTest, NothingPastTheRangeIsReadOrMatched) {
  GuardedPage pages;
  char* const guard = pages.guard();
  struct Kind {
    std::vector<Searcher> searchers;
    // The search of `text` (lower case) in [data, data + size) with the searcher's loop.
    const char* (*find)(const char* data, size_t size, const std::string& text,
                        internal::FilterLoop loop);
  };
  const Kind kinds[] = {
      {searchers(),
       [](const char* data, size_t size, const std::string& text, internal::FilterLoop loop) {
         return internal::findText(data, size, text, internal::chooseFilterPositions(text), loop);
       }},
      {foldedSearchers(),
       [](const char* data, size_t size, const std::string& text, internal::FilterLoop loop) {
         return internal::findFoldedText(data, size, text,
                                         internal::chooseFilterPositionsIgnoringCase(text), loop);
       }},
  };
  const std::string texts[] = {"eq", "eeeq", "qeee", "needle", std::string(40, 'e') + "q"};
  for (const Kind& kind : kinds) {
    for (const Searcher& s : kind.searchers) {
      if (s.viaBlockSearch) continue;
      for (const std::string& text : texts) {
        const size_t n = text.size();
        // The byte past the range completes the text: first, so that a search that
        // counts it fails here before one that reads past the guard faults below.
        for (size_t size = n; size < n + 100; ++size) {
          char* const data = guard - 1 - size;
          std::memset(data, '.', size + 1);
          std::memcpy(guard - n, text.data(), n);
          EXPECT_EQ(kind.find(data, size, text, s.loop), nullptr)
              << s.name << ", text '" << text << "', range of " << size
              << ", the text completed past it";
        }
        // The range ends at the guard, after the text's first n - 1 bytes or after all
        // of it.
        for (size_t size = n; size < n + 100; ++size) {
          char* const data = guard - size;
          std::memset(data, '.', size);
          std::memcpy(guard - (n - 1), text.data(), n - 1);
          EXPECT_EQ(kind.find(data, size, text, s.loop), nullptr)
              << s.name << ", text '" << text << "', range of " << size << ", at the guard";
          std::memcpy(guard - n, text.data(), n);
          EXPECT_EQ(kind.find(data, size, text, s.loop), guard - n)
              << s.name << ", text '" << text << "', range of " << size << ", the whole text";
        }
      }
    }
  }
}

}  // namespace
