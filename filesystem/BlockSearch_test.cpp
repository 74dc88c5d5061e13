#include "filesystem/BlockSearch.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/internal/BlockSearchLoops.h"
#include "tests/support/Deadline.h"

namespace {

using FileSystem::BlockSearch;
namespace internal = FileSystem::internal;

// The ways to search one text: each vector loop this CPU runs, followed by the
// one-byte search as the layer does it; the one-byte search alone; and BlockSearch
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
      {"", {0, 0, 0}},     {"e", {0, 0, 0}},     {"ez", {1, 0, 0}}, {"eze", {1, 0, 2}},
      {"eee", {0, 1, 2}},  {"zez", {0, 1, 2}},  // the other 'e' value before the second 'z'
      {"eQze", {1, 2, 0}}, {"zzQzz", {2, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::chooseFilterPositions(c.text), c.expected) << "text '" << c.text << "'";
    EXPECT_EQ(BlockSearch(c.text).filterPositions(), c.expected) << "text '" << c.text << "'";
  }
}

}  // namespace
