#include "concurrency/ThreadSlots.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct SlotsCase {
  unsigned count;
  unsigned first;
  unsigned threads;
};

class ThreadSlotsTable : public ::testing::TestWithParam<SlotsCase> {};

// Every thread gets a slot inside [first, count), the same one each time it asks,
// and distinct threads get distinct slots until there are more threads than slots.
TEST_P(ThreadSlotsTable, SlotsStayInRangeAndStable) {
  const SlotsCase c = GetParam();
  concurrency::ThreadSlots slots(c.count, c.first);
  std::mutex mtx;
  std::vector<unsigned> got;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < c.threads; ++t) {
    pool.emplace_back([&] {
      const unsigned s = slots.mine();
      EXPECT_EQ(slots.mine(), s);
      std::lock_guard<std::mutex> lock(mtx);
      got.push_back(s);
    });
  }
  for (auto& t : pool) t.join();
  std::set<unsigned> distinct(got.begin(), got.end());
  for (unsigned s : got) {
    EXPECT_GE(s, c.first);
    EXPECT_LT(s, c.count);
  }
  EXPECT_EQ(distinct.size(), std::min(c.threads, c.count - c.first));
  EXPECT_LE(slots.used(), c.count);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadSlotsTable,
                         ::testing::Values(SlotsCase{64, 0, 8}, SlotsCase{64, 1, 63},
                                           SlotsCase{64, 1, 64}, SlotsCase{64, 0, 70},
                                           SlotsCase{4, 1, 9}));

// One thread that asks two owners in turn keeps its slot with each: the owner's
// per-thread state is found again after the thread used the other owner.
TEST(ThreadSlots, AlternatingOwnersKeepTheirSlots) {
  concurrency::ThreadSlots a(64), b(64);
  b.mine();  // b's first slot goes to this thread; a's too, below
  std::thread other([&] { a.mine(); });
  other.join();
  const unsigned inA = a.mine();
  const unsigned inB = b.mine();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.mine(), inA);
    EXPECT_EQ(b.mine(), inB);
  }
  EXPECT_EQ(inA, 1u);  // the other thread asked a first
  EXPECT_EQ(inB, 0u);
}

// An owner made where a destroyed one lived is a new owner: its slots start afresh.
TEST(ThreadSlots, ANewOwnerStartsAfresh) {
  for (int i = 0; i < 3; ++i) {
    concurrency::ThreadSlots slots(8, 2);
    EXPECT_EQ(slots.mine(), 2u);
    EXPECT_EQ(slots.used(), 3u);
  }
}

}  // namespace
