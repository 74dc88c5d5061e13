// The trigram filter and its builder. Built once and run twice: against the builder's
// own choice of loop, and pinned to the generic loop (TrigramFilterGeneric_test).

#include "index/TrigramFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/TrigramLoops.h"
#include "index/TrigramProbes.h"
#include "utility/AsciiFold.h"

namespace swarmindex {
namespace {

// The filter folds with the search's own fold (MyUtil::foldByte, held to C tolower by
// its own test): every byte value, so that -i never folds a byte the filter keeps.
TEST(TrigramTest, FoldsAsciiLettersOnly) {
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const std::uint32_t folded = MyUtil::foldByte(b);
    EXPECT_EQ(trigramsOf(std::string(3, static_cast<char>(b))),
              std::vector<std::uint32_t>{folded << 16 | folded << 8 | folded})
        << c;
  }
  EXPECT_EQ(trigramsOf("AbC"), trigramsOf("aBc"));
  EXPECT_NE(trigramsOf("\xc3\x84xy"), trigramsOf("\xe3\xa4xy"));
  EXPECT_TRUE(trigramsOf("ab").empty());
  EXPECT_EQ(trigramsOf("aaaaaa").size(), 1u);
}

// Every trigram put in is found; of those not put in, about the stated rate is.
TEST(TrigramTest, FilterHasNoFalseNegativesAndAboutItsFalsePositiveRate) {
  struct Case {
    size_t count;
    double bitsPerTrigram;
    double least, most;  // the share of absent trigrams let through
  };
  // 5,201 and 9,637 trigrams take 32,768 bits: a whole power of two of words.
  for (const Case& c : {Case{1, TrigramFilter::kBitsPerTrigram, 0, 1},
                        Case{50, TrigramFilter::kBitsPerTrigram, 0, 1},
                        Case{5201, TrigramFilter::kBitsPerTrigram, 0.05, 0.09},
                        Case{4000, TrigramFilter::kBitsPerTrigram, 0.05, 0.09},
                        Case{9637, TrigramFilter::kSmallBitsPerTrigram, 0.15, 0.21},
                        Case{7000, TrigramFilter::kSmallBitsPerTrigram, 0.15, 0.21}}) {
    std::mt19937 rng(7);
    std::vector<std::uint32_t> in;
    for (size_t i = 0; i < c.count; ++i) in.push_back(rng() & 0xFFFFFF);
    std::sort(in.begin(), in.end());
    in.erase(std::unique(in.begin(), in.end()), in.end());
    const TrigramFilter f = TrigramFilter::of(in, c.bitsPerTrigram);
    for (std::uint32_t t : in) ASSERT_TRUE(f.mayContain(t)) << c.count;
    int positives = 0;
    const int probes = 20000;
    for (int i = 0; i < probes; ++i) {
      const std::uint32_t t = rng() & 0xFFFFFF;
      if (!std::binary_search(in.begin(), in.end(), t) && f.mayContain(t)) ++positives;
    }
    EXPECT_LE(positives, probes * c.most) << c.count;
    EXPECT_GE(positives, probes * c.least) << c.count;
  }
}

std::string printable(size_t size, std::mt19937& rng) {
  std::string text;
  // Mostly printable ASCII, with every other byte value among it: bytes that fold
  // and bytes that only look like letters in their low seven bits (0xC1, 0xDA).
  for (size_t i = 0; i < size; ++i)
    text.push_back(static_cast<char>(i % 16 == 0 ? rng() % 256 : ' ' + rng() % 95));
  return text;
}

std::optional<TrigramFilter> built(const std::string& text, size_t block, size_t maxBytes) {
  FilterBuilder b;
  b.start(text.size());
  for (size_t at = 0; at < text.size(); at += block)
    b.add(text.data() + at, std::min(block, text.size() - at));
  return b.finish(maxBytes);
}

// A filter built from the bytes as they pass, in blocks of any size, holds every
// trigram of the bytes (across the blocks' edges too), folded down to the size its
// distinct trigrams need; one that would be too large is none.
TEST(TrigramTest, BuilderHoldsEveryTrigramOfTheBytesWhateverTheBlocks) {
  std::mt19937 rng(11);
  const std::string text = printable(20000, rng);
  const std::vector<std::uint32_t> all = trigramsOf(text);
  std::vector<std::uint64_t> first;
  // Blocks of one byte go past the loops to the byte-at-a-time steps; blocks of a few
  // bytes give the loops no whole block, or one, or one and an edge.
  for (size_t block : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}, size_t{23},
                       size_t{4096}, text.size()}) {
    const auto f = built(text, block, text.size());
    ASSERT_TRUE(f.has_value());
    // Sized by an estimate of the distinct trigrams, and a little more for folding
    // unevenly (below).
    const double least = static_cast<double>(TrigramFilter::bytesFor(all.size()));
    EXPECT_GT(static_cast<double>(f->words.size() * 8), least * 0.99) << block;
    EXPECT_LT(static_cast<double>(f->words.size() * 8), least * 1.16) << block;
    for (std::uint32_t t : all) ASSERT_TRUE(f->mayContain(t)) << block;
    // The same bits however the bytes come (no trigram more or less at any edge), and
    // so whether the builder's loop or its byte-at-a-time steps take them.
    if (first.empty()) first = f->words;
    EXPECT_EQ(f->words, first) << block;
  }
  // Folded unevenly (2,048 words into about 1,950; a small file's 512 into about 160),
  // still within the rate.
  for (const auto& [bytes, most] : {std::pair{text, 0.09}, std::pair{printable(3000, rng), 0.21}}) {
    const std::vector<std::uint32_t> in = trigramsOf(bytes);
    const auto f = built(bytes, 4096, bytes.size());
    ASSERT_TRUE(f.has_value());
    int positives = 0;
    const int probes = 20000;
    for (int i = 0; i < probes; ++i) {
      const std::uint32_t t = rng() & 0xFFFFFF;
      if (!std::binary_search(in.begin(), in.end(), t) && f->mayContain(t)) ++positives;
    }
    EXPECT_LT(positives, probes * most) << bytes.size();
  }
  EXPECT_FALSE(built(text, 4096, 1024).has_value());
  FilterBuilder b;
  b.start(2);
  b.add("ab", 2);  // no trigram at all
  const auto none = b.finish(1024);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->mayContain(trigramsOf("abc")[0]));
}

// Past the trigrams the largest filter holds at its rate, a file shares the largest
// filter, still with every trigram; past a quarter let through, it has none.
TEST(TrigramTest, BuilderOfManyTrigramsFillsTheLargestFilterThenGivesNone) {
  std::mt19937 rng(12);
  const std::string many = printable(140000, rng);  // 113,339 distinct
  const auto f = built(many, 65536, many.size());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->words.size() * 64, TrigramFilter::kMaxBits);
  for (std::uint32_t t : trigramsOf(many)) ASSERT_TRUE(f->mayContain(t));
  const std::string tooMany = printable(390000, rng);  // 237,694
  EXPECT_FALSE(built(tooMany, 65536, tooMany.size()).has_value());
}

// The ways the builder's bytes may be taken: each trigram loop this processor runs,
// and the one the builder runs.
struct Loop {
  const char* name;
  internal::TrigramLoop loop;
};

std::vector<Loop> loops() {
  std::vector<Loop> all = {{"generic", internal::genericTrigramLoop()},
                           {"chosen", internal::chosenTrigramLoop()}};
  if (internal::bmi2TrigramLoop() != nullptr) all.push_back({"BMI2", internal::bmi2TrigramLoop()});
  if (internal::avx512TrigramLoop() != nullptr)
    all.push_back({"AVX-512", internal::avx512TrigramLoop()});
  return all;
}

// The trigram ending at each of the `size` bytes at `p`, one at a time, folded with the
// search's fold; `t` holds the two folded bytes before them and ends with the last two.
void oneAtATime(std::vector<std::uint64_t>& words, const unsigned char* p, size_t size,
                std::uint32_t& t) {
  for (size_t i = 0; i < size; ++i) {
    t = ((t << 8) | MyUtil::foldByte(p[i])) & 0xFFFFFFU;
    setProbes(words.data(), words.size() - 1, t);
  }
}

// Every loop sets exactly the bits the bytes set one at a time, for every length up
// to a few of its blocks (so that it stops at each place in a block) and after any two
// bytes before; it takes all but the last few bytes and leaves `t` ending with the last
// two it took, from where the builder takes the rest one at a time.
TEST(TrigramTest, EveryLoopSetsTheBitsOfTheBytesOneAtATime) {
  std::mt19937 rng(13);
  // Capitals at both ends, their lower cases, the bytes beside them (@ [ ` {) and bytes
  // from 0x80 up whose low seven bits are letters, with random bytes among them.
  const std::string kinds = "AZaz@[`{\xc1\xda\xe1\xfa";
  std::string text;
  for (size_t i = 0; i < 300; ++i)
    text.push_back(i % 3 == 0 ? static_cast<char>(rng() % 256) : kinds[rng() % kinds.size()]);
  std::vector<size_t> sizes(81);
  for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = i;
  sizes.push_back(text.size());
  for (const Loop& l : loops()) {
    for (const size_t size : sizes) {
      // The bytes alone in a buffer of their size, so that a read past them is seen.
      const std::vector<unsigned char> bytes(text.begin(), text.begin() + size);
      // Before: none (a file's start), two folded bytes, a whole trigram.
      for (const std::uint32_t before : {0x0U, 0x6162U, 0xC17AU, 0x7B6162U}) {
        SCOPED_TRACE(testing::Message() << l.name << ", " << size << " bytes after " << before);
        std::vector<std::uint64_t> want(256), got(256);
        std::uint32_t wantT = before, gotT = before;
        oneAtATime(want, bytes.data(), size, wantT);
        const size_t done = l.loop(got.data(), got.size() - 1, bytes.data(), size, gotT);
        ASSERT_LE(done, size);
        EXPECT_GT(done + 16, size);
        std::uint32_t tookT = before;
        std::vector<std::uint64_t> took(256);
        oneAtATime(took, bytes.data(), done, tookT);
        EXPECT_EQ(gotT & 0xFFFFU, tookT & 0xFFFFU);
        oneAtATime(got, bytes.data() + done, size - done, gotT);
        EXPECT_EQ(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace swarmindex
