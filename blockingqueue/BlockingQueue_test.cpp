#include "blockingqueue/BlockingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Deadline.h"

namespace {

using namespace std::chrono_literals;

using swarmtest::kHangLimit;
using swarmtest::waitUntil;

// Items of the form "<producer>:<index>", so that per-producer order can be checked.
std::string item(int producer, int index) {
  return std::to_string(producer) + ":" + std::to_string(index);
}

std::pair<int, int> parseItem(const std::string& s) {
  size_t colon = s.find(':');
  return {std::stoi(s.substr(0, colon)), std::stoi(s.substr(colon + 1))};
}

TEST(BlockingQueueTest, OneThreadGetsItemsBackInOrderAndSizeCountsThem) {
  BlockingQueue<std::string> q;
  EXPECT_EQ(q.size(), 0u);
  const std::vector<std::string> in = {"a", "", "b", "", "c/d.h"};
  for (size_t i = 0; i < in.size(); ++i) {
    std::string copy = in[i];
    q.enQ(copy);  // the lvalue form leaves the caller's string alone
    EXPECT_EQ(copy, in[i]);
    EXPECT_EQ(q.size(), i + 1);
  }
  std::vector<std::string> out;
  while (q.size() != 0) out.push_back(q.deQ());
  EXPECT_EQ(out, in);
}

TEST(BlockingQueueTest, ItemsOfEachProducerKeepTheirOrderAndNoneIsLost) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 2000;
  BlockingQueue<std::string> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.enQ(item(p, i));
    });
  for (std::thread& t : producers) t.join();
  ASSERT_EQ(q.size(), static_cast<size_t>(kProducers * kPerProducer));

  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    auto [p, i] = parseItem(q.deQ());
    ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
  EXPECT_EQ(q.size(), 0u);
}

TEST(BlockingQueueTest, DeQWaitsForAnEnQAndReturnsThatItem) {
  BlockingQueue<std::string> q;
  std::atomic<bool> returned{false};
  std::string got;
  std::thread taker([&] {
    got = q.deQ();
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "deQ returned from an empty queue";
  q.enQ(std::string("late"));
  ASSERT_TRUE(waitUntil([&] { return returned.load(); })) << "deQ missed the enQ";
  taker.join();
  EXPECT_EQ(got, "late");
}

TEST(BlockingQueueTest, OneEnQReleasesExactlyOneOfTwoWaitingTakers) {
  BlockingQueue<std::string> q;
  std::mutex mtx;
  std::vector<std::string> got;
  auto take = [&] {
    std::string s = q.deQ();
    std::lock_guard<std::mutex> lock(mtx);
    got.push_back(s);
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mtx);
    return got.size();
  };
  std::thread t1(take), t2(take);
  std::this_thread::sleep_for(50ms);
  q.enQ(std::string("first"));
  bool one = waitUntil([&] { return count() >= 1; });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(one) << "neither taker returned";
  EXPECT_EQ(count(), 1u) << "one item released two takers";
  q.enQ(std::string("second"));
  EXPECT_TRUE(waitUntil([&] { return count() == 2; })) << "the second taker was not woken";
  if (count() < 2) q.enQ(std::string("rescue"));  // never leave a thread blocked
  t1.join();
  t2.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// A closed queue hands out what it still holds, then answers false without waiting;
// an open one keeps a taker waiting until an item or the close comes.
TEST(BlockingQueueTest, DeQOrDoneAnswersFalseOnceClosedAndEmpty) {
  const std::vector<std::vector<std::string>> cases = {{}, {"x", ""}, {"y"}};
  for (const auto& queued : cases) {
    SCOPED_TRACE(queued.size());
    BlockingQueue<std::string> q;
    for (const std::string& s : queued) q.enQ(s);
    q.close();
    std::vector<std::string> taken;
    std::string s = "unchanged";
    while (q.deQOrDone(s)) taken.push_back(s);
    EXPECT_EQ(taken, queued);
    EXPECT_FALSE(q.deQOrDone(s));
    EXPECT_FALSE(q.tryDeQ(s));
  }
  // Every taker waiting on the open queue is released by the close.
  BlockingQueue<std::string> q;
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      std::string s;
      EXPECT_FALSE(q.deQOrDone(s));
      ++returned;
    });
  q.close();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(returned, 4);
}

// Many producers, many consumers: every item is taken exactly once, also while the
// producers are still active (a lost wake-up would leave items queued while every
// consumer sleeps, which the deadline before close turns into a failure).
TEST(BlockingQueueTest, ManyProducersAndConsumersTakeEveryItemExactlyOnce) {
  struct Case {
    const char* name;
    int producers;
    int consumers;
  };
  const std::vector<Case> cases = {
      {"1 producer, 1 consumer", 1, 1},
      {"1 producer, 15 consumers", 1, 15},
      {"4 producers, 4 consumers", 4, 4},
      {"8 producers, 3 consumers", 8, 3},
  };
  constexpr int kPerProducer = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingQueue<std::string> q;
    std::atomic<int> taken{0};
    std::vector<std::vector<std::string>> perConsumer(static_cast<size_t>(c.consumers));
    std::vector<std::thread> threads;
    for (int k = 0; k < c.consumers; ++k)
      threads.emplace_back([&, k] {
        std::string s;
        while (q.deQOrDone(s)) {
          perConsumer[static_cast<size_t>(k)].push_back(s);
          ++taken;
        }
      });
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p)
      producers.emplace_back([&q, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          q.enQ(item(p, i));
          if (i % 97 == 0) std::this_thread::yield();  // let consumers run dry now and then
        }
      });
    for (std::thread& t : producers) t.join();
    const int total = c.producers * kPerProducer;
    EXPECT_TRUE(waitUntil([&] { return taken == total; }))
        << "items stayed queued while consumers slept: " << taken << " of " << total;
    q.close();
    for (std::thread& t : threads) t.join();

    std::map<std::string, int> seen;
    for (const auto& list : perConsumer) {
      // One consumer sees the items of one producer in that producer's order.
      std::map<int, int> last;
      for (const std::string& s : list) {
        ++seen[s];
        auto [p, i] = parseItem(s);
        auto it = last.find(p);
        EXPECT_TRUE(it == last.end() || it->second < i) << "reordered: " << s;
        last[p] = i;
      }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(total));
    for (const auto& [s, n] : seen) EXPECT_EQ(n, 1) << s << " taken " << n << " times";
    EXPECT_EQ(q.size(), 0u);
  }
}

// Plain deQ under contention: consumers stop at an empty-string marker, one per
// consumer, queued behind every item.
TEST(BlockingQueueTest, ConcurrentDeQTakersShareTheItemsWithoutLoss) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 8;
  constexpr int kPerProducer = 4000;
  BlockingQueue<std::string> q;
  std::mutex mtx;
  std::multiset<std::string> got;
  std::atomic<int> finished{0};
  std::vector<std::thread> consumers;
  for (int k = 0; k < kConsumers; ++k)
    consumers.emplace_back([&] {
      std::vector<std::string> mine;
      for (std::string s = q.deQ(); !s.empty(); s = q.deQ()) mine.push_back(std::move(s));
      std::lock_guard<std::mutex> lock(mtx);
      got.insert(mine.begin(), mine.end());
      ++finished;
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.enQ(item(p, i));
    });
  for (std::thread& t : producers) t.join();
  for (int k = 0; k < kConsumers; ++k) q.enQ(std::string());
  EXPECT_TRUE(waitUntil([&] { return finished == kConsumers; }))
      << finished << " of " << kConsumers << " takers reached their marker";
  for (int k = finished; k < kConsumers; ++k) q.enQ(std::string());  // release the stuck ones
  for (std::thread& t : consumers) t.join();

  std::multiset<std::string> expected;
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kPerProducer; ++i) expected.insert(item(p, i));
  EXPECT_TRUE(got == expected) << got.size() << " items taken of " << expected.size();
  EXPECT_EQ(q.size(), 0u);
}

// A batch goes in whole, behind what is queued, in its order, and wakes the takers
// that wait, one per item at most.
TEST(BlockingQueueTest, EnQAllAppendsTheBatchInOrderAndWakesTakers) {
  BlockingQueue<std::string> q;
  q.enQ(std::string("first"));
  EXPECT_EQ(q.deQ(), "first");
  std::mutex mtx;
  std::vector<std::string> got;
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i)
    takers.emplace_back([&] {
      std::string item;
      while (q.deQOrDone(item)) {
        std::lock_guard<std::mutex> lock(mtx);
        got.push_back(item);
      }
    });
  std::vector<std::string> batch = {"a", "", "b/c"};
  q.enQAll(batch);
  EXPECT_TRUE(batch.empty());
  std::vector<std::string> none;
  q.enQAll(none);
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mtx);
    return got.size() == 3;
  }));
  q.close();
  for (std::thread& t : takers) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"", "a", "b/c"}));
}

// A batch wakes the takers asleep, up to one per item, whether it brings fewer items
// than takers, as many, or more: each of them comes back with one item.
TEST(BlockingQueueTest, ABatchWakesTheTakersAsleep) {
  struct Case {
    size_t takers;
    size_t items;
  };
  for (const Case& c : {Case{1, 1}, Case{1, 3}, Case{2, 2}, Case{3, 1}}) {
    SCOPED_TRACE(std::to_string(c.takers) + " takers, " + std::to_string(c.items) + " items");
    BlockingQueue<std::string> q;
    std::atomic<size_t> back{0};
    std::vector<std::thread> takers;
    for (size_t i = 0; i < c.takers; ++i)
      takers.emplace_back([&] {
        q.deQ();
        ++back;
      });
    ASSERT_TRUE(waitUntil([&] { return q.waiting() == c.takers; }));
    std::vector<std::string> batch(c.items, "x");
    q.enQAll(batch);
    const size_t woken = std::min(c.takers, c.items);
    EXPECT_TRUE(waitUntil([&] { return back == woken; })) << "a taker slept through the batch";
    EXPECT_EQ(q.size(), c.items - woken);
    // The takers left wait for items of their own; one each sends every one home.
    for (size_t i = back; i < c.takers; ++i) q.enQ(std::string("home"));
    for (std::thread& t : takers) t.join();
  }
}

// The sequence handed out with an item is its place in the order of enQ calls,
// whoever takes it and however the other items are taken (deQ and deQOrDone count
// too); the counts agree once the threads are done, and a snapshot changes nothing.
TEST(BlockingQueueTest, SequenceOfATakenItemIsItsPlaceInTheQueue) {
  for (int consumers : {1, 8}) {
    SCOPED_TRACE(std::to_string(consumers) + " consumers");
    constexpr int kItems = 20000;
    BlockingQueue<std::string> q;
    std::mutex mtx;
    std::map<int, std::uint64_t> sequenceOf;  // item -> the sequence it was taken with
    std::atomic<int> plainTakes{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < consumers; ++k)
      threads.emplace_back([&, k] {
        std::string s;
        std::uint64_t seq = 0;
        for (int n = 0;; ++n) {
          // Consumer 0 takes every fifth item without asking for its sequence.
          if (k == 0 && n % 5 == 4) {
            if (!q.deQOrDone(s)) return;
            ++plainTakes;
            continue;
          }
          if (!q.tryDeQ(s, seq)) {
            if (done.load() != 0 && q.size() == 0) return;
            std::this_thread::yield();
            continue;
          }
          std::lock_guard<std::mutex> lock(mtx);
          EXPECT_TRUE(sequenceOf.emplace(std::stoi(s), seq).second) << "taken twice: " << s;
        }
      });
    for (int i = 0; i < kItems; ++i) q.enQ(std::to_string(i));
    done = 1;
    q.close();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sequenceOf.size() + static_cast<size_t>(plainTakes.load()),
              static_cast<size_t>(kItems));
    for (const auto& [i, seq] : sequenceOf) EXPECT_EQ(seq, static_cast<std::uint64_t>(i));
    EXPECT_EQ(q.taken(), static_cast<std::uint64_t>(kItems));
    EXPECT_EQ(q.sizeRelaxed(), 0u);
    q.enQ(std::string("late"));
    q.enQ(std::string("later"));
    EXPECT_EQ(q.snapshot(), (std::vector<std::string>{"late", "later"}));
    EXPECT_EQ(q.pushedCount(), static_cast<std::uint64_t>(kItems) + 2);
    EXPECT_EQ(q.sizeRelaxed(), 2u);
    EXPECT_EQ(q.deQ(), "late");
    EXPECT_EQ(q.taken(), static_cast<std::uint64_t>(kItems) + 1);
  }
}

}  // namespace
