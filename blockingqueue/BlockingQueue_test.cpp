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
  EXPECT_TRUE(waitUntil([&] { return q.takeWaitersForTesting() == 1 || returned; }));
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
  EXPECT_TRUE(waitUntil([&] { return q.takeWaitersForTesting() == 2; }));
  q.enQ(std::string("first"));
  // One taker returns; the other, woken or not, waits again.
  bool one = waitUntil([&] { return count() >= 1 && q.takeWaitersForTesting() == 1; });
  EXPECT_TRUE(one) << "neither taker returned, or the other does not wait";
  EXPECT_EQ(count(), 1u) << "one item released two takers";
  q.enQ(std::string("second"));
  EXPECT_TRUE(waitUntil([&] { return count() == 2; })) << "the second taker was not woken";
  if (count() < 2) q.enQ(std::string("rescue"));  // never leave a thread blocked
  t1.join();
  t2.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// How a consumer of a finite stream asks for items.
enum class Taking { deQOrDone, waitThenDeQOrDone };

// Takes one item the chosen way; false once the stream has ended.
bool takeOne(BlockingQueue<std::string>& q, Taking how, std::string& out) {
  if (how == Taking::waitThenDeQOrDone && !q.waitNotEmptyOrDone()) return false;
  return q.deQOrDone(out);
}

TEST(BlockingQueueTest, DoneOperationsAnswerWithoutWaitingOnceNoProducerIsLeft) {
  struct Case {
    const char* name;
    int producersAdded;
    int producersDone;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases = {
      {"never had a producer", 0, 0, {}},
      {"producer ended", 1, 1, {}},
      {"extra producerDone does nothing harmful", 1, 3, {}},
      {"items left after the end", 2, 2, {"x", ""}},
      {"items with no producer ever", 0, 0, {"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingQueue<std::string> q;
    for (int i = 0; i < c.producersAdded; ++i) q.addProducer();
    for (const std::string& s : c.queued) q.enQ(s);
    for (int i = 0; i < c.producersDone; ++i) q.producerDone();

    // waitNotEmptyOrDone reports items without taking them.
    EXPECT_EQ(q.waitNotEmptyOrDone(), !c.queued.empty());
    EXPECT_EQ(q.size(), c.queued.size());
    std::vector<std::string> taken;
    std::string s = "unchanged";
    while (q.deQOrDone(s)) taken.push_back(s);
    EXPECT_EQ(taken, c.queued);
    EXPECT_FALSE(q.deQOrDone(s));
    EXPECT_FALSE(q.waitNotEmptyOrDone());
  }
}

TEST(BlockingQueueTest, ExtraProducerDoneDoesNotCancelALaterProducer) {
  BlockingQueue<std::string> q;
  q.producerDone();  // nobody announced: must not count below zero
  q.addProducer();
  std::atomic<bool> returned{false};
  std::string got;
  std::thread taker([&] {
    EXPECT_TRUE(q.deQOrDone(got));
    returned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return q.takeWaitersForTesting() == 1 || returned; }));
  EXPECT_FALSE(returned) << "deQOrDone gave up while a producer was active";
  q.enQ(std::string("z"));
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
  q.producerDone();
  taker.join();
  EXPECT_EQ(got, "z");
}

TEST(BlockingQueueTest, LastProducerDoneWakesEveryWaiter) {
  constexpr int kPerKind = 4;
  BlockingQueue<std::string> q;
  q.addProducer();
  q.addProducer();
  std::atomic<int> returned{0};
  std::atomic<int> answeredTrue{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kPerKind; ++i) {
    waiters.emplace_back([&] {
      std::string s;
      if (q.deQOrDone(s)) ++answeredTrue;
      ++returned;
    });
    waiters.emplace_back([&] {
      if (q.waitNotEmptyOrDone()) ++answeredTrue;
      ++returned;
    });
  }
  EXPECT_TRUE(waitUntil(
      [&] { return q.takeWaitersForTesting() == 2 * kPerKind || returned > 0; }));
  q.producerDone();
  // Only a window for a wrong wake-up to show: a correct queue passes however
  // short it is.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned, 0) << "a waiter left while one producer was still active";
  q.producerDone();
  EXPECT_TRUE(waitUntil([&] { return returned == 2 * kPerKind; }))
      << returned << " of " << 2 * kPerKind << " waiters woke";
  // Release anything still stuck so that the threads can be joined.
  for (int i = 0; returned < 2 * kPerKind && i < 2 * kPerKind; ++i) q.enQ(std::string());
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(answeredTrue, 0);
}

TEST(BlockingQueueTest, WaitNotEmptyOrDoneWakesOnAnItemAndLeavesIt) {
  BlockingQueue<std::string> q;
  q.addProducer();
  std::atomic<bool> returned{false};
  std::atomic<bool> answer{false};
  std::thread waiter([&] {
    answer = q.waitNotEmptyOrDone();
    returned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return q.takeWaitersForTesting() == 1 || returned; }));
  EXPECT_FALSE(returned);
  q.enQ(std::string("p"));
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
  q.producerDone();
  waiter.join();
  EXPECT_TRUE(answer);
  EXPECT_EQ(q.size(), 1u);
}

// Many producers, many consumers: every item is taken exactly once, also while the
// producers are still active (a lost wake-up would leave items queued while every
// consumer sleeps, which the deadline before producerDone turns into a failure).
TEST(BlockingQueueTest, ManyProducersAndConsumersTakeEveryItemExactlyOnce) {
  struct Case {
    const char* name;
    int producers;
    int consumers;
    Taking how;
  };
  const std::vector<Case> cases = {
      {"1 producer, 1 consumer", 1, 1, Taking::deQOrDone},
      {"1 producer, 15 consumers", 1, 15, Taking::deQOrDone},
      {"4 producers, 4 consumers, wait then take", 4, 4, Taking::waitThenDeQOrDone},
      {"1 producer, 15 consumers, wait then take", 1, 15, Taking::waitThenDeQOrDone},
      {"8 producers, 3 consumers", 8, 3, Taking::deQOrDone},
  };
  constexpr int kPerProducer = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingQueue<std::string> q;
    for (int p = 0; p < c.producers; ++p) q.addProducer();
    std::atomic<int> taken{0};
    std::vector<std::vector<std::string>> perConsumer(static_cast<size_t>(c.consumers));
    std::vector<std::thread> threads;
    for (int k = 0; k < c.consumers; ++k)
      threads.emplace_back([&, k] {
        std::string s;
        while (takeOne(q, c.how, s)) {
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
    for (int p = 0; p < c.producers; ++p) q.producerDone();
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

// A batch goes in whole, behind what is queued, in its order, and wakes a taker.
TEST(BlockingQueueTest, EnQAllAppendsTheBatchInOrderAndWakesATaker) {
  BlockingQueue<std::string> q;
  q.addProducer();
  q.enQ(std::string("first"));
  EXPECT_EQ(q.deQ(), "first");
  std::atomic<int> got{0};
  std::thread taker([&] {
    std::string item;
    while (q.deQOrDone(item)) ++got;
  });
  std::vector<std::string> batch = {"a", "", "b/c"};
  q.enQAll(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(waitUntil([&] { return got == 3; }));
  std::vector<std::string> none;
  q.enQAll(none);
  q.producerDone();
  taker.join();
  EXPECT_EQ(got, 3);
}

// A taker waiting with waitNotEmptyDoneOrNudged comes back for each of the three
// reasons, and a nudge with nobody waiting is lost, not saved for later.
TEST(BlockingQueueTest, NudgedWaitTellsWhyItWokeUp) {
  using Wake = BlockingQueue<std::string>::Wake;
  BlockingQueue<std::string> q;
  q.addProducer();
  q.nudge();  // nobody waits: no effect
  EXPECT_FALSE(q.hasSleepers());
  auto waitOnce = [&] {
    return std::async(std::launch::async, [&] { return q.waitNotEmptyDoneOrNudged(); });
  };

  auto nudged = waitOnce();
  EXPECT_TRUE(waitUntil([&] { return q.hasSleepers(); }));
  EXPECT_EQ(nudged.wait_for(20ms), std::future_status::timeout) << "woke without a nudge";
  q.nudge();
  ASSERT_EQ(nudged.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(nudged.get(), Wake::nudged);

  auto item = waitOnce();
  EXPECT_TRUE(waitUntil([&] { return q.hasSleepers(); }));
  q.enQ(std::string("p"));
  ASSERT_EQ(item.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(item.get(), Wake::item);
  EXPECT_TRUE(q.hasItems());
  EXPECT_EQ(q.deQ(), "p");

  auto done = waitOnce();
  EXPECT_TRUE(waitUntil([&] { return q.hasSleepers(); }));
  q.producerDone();
  ASSERT_EQ(done.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(done.get(), Wake::done);
}

// waitForRoom waits while the queue is over its budget and items are taken, until
// half of it is left; it goes on when nobody takes for the idle time (and then does
// not wait again until somebody takes), and returns at once after stopWaits. Takers
// begin only once the producer is inside the wait, so that the queue is over its
// budget when the wait begins whatever the schedule.
TEST(BlockingQueueTest, WaitForRoomWaitsOnlyWhileTakersTake) {
  constexpr size_t kItems = 10;
  constexpr size_t kBytes = 1000;
  auto fill = [](BlockingQueue<std::string>& q, size_t n, size_t bytes) {
    for (size_t i = 0; i < n; ++i) q.enQ(std::string(bytes, 'x'));
  };
  struct Case {
    const char* name;
    size_t items;
    size_t bytesEach;
  };
  // Over the budget by count, and by bytes.
  for (const Case& c : {Case{"items", 50, 1}, Case{"bytes", 5, 400}}) {
    SCOPED_TRACE(c.name);
    BlockingQueue<std::string> q;
    fill(q, c.items, c.bytesEach);
    std::atomic<bool> returned{false};
    std::thread taker([&] {
      if (!waitUntil([&] { return q.roomWaitersForTesting() > 0 || returned; })) return;
      while (q.size() > 0) q.deQ();
    });
    q.waitForRoom(kItems, kBytes, std::chrono::milliseconds(kHangLimit));
    const size_t left = q.size();  // the taker starts no later than this
    returned = true;
    // Down to half the budget: the producer is not woken for every item taken.
    EXPECT_LE(left, kItems / 2);
    EXPECT_LE(left * c.bytesEach, kBytes / 2);
    taker.join();
  }

  BlockingQueue<std::string> idle;
  fill(idle, 50, 1);
  auto waited = std::async(std::launch::async, [&] { idle.waitForRoom(kItems, kBytes, 20ms); });
  ASSERT_EQ(waited.wait_for(kHangLimit), std::future_status::ready) << "waited with nobody taking";
  EXPECT_EQ(idle.size(), 50u);
  // Still nobody takes: no second wait.
  auto again = std::async(std::launch::async, [&] {
    idle.waitForRoom(kItems, kBytes, std::chrono::milliseconds(kHangLimit));
  });
  EXPECT_EQ(again.wait_for(kHangLimit / 2), std::future_status::ready);

  // Items taken while the queue stays over its budget keep the producer waiting;
  // stopWaits ends the wait.
  BlockingQueue<std::string> slow;
  fill(slow, 1000, 1);
  auto stopped = std::async(std::launch::async, [&] {
    slow.waitForRoom(kItems, kBytes, std::chrono::milliseconds(kHangLimit));
  });
  EXPECT_TRUE(waitUntil([&] {
    return slow.roomWaitersForTesting() > 0 || stopped.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(slow.roomWaitersForTesting(), 1u) << "did not wait for room";
  for (int i = 0; i < 10; ++i) slow.deQ();
  EXPECT_EQ(slow.roomWaitersForTesting(), 1u) << "stopped waiting far over the budget";
  slow.stopWaits();
  ASSERT_EQ(stopped.wait_for(kHangLimit), std::future_status::ready)
      << "stopWaits did not end the wait";
  EXPECT_EQ(slow.size(), 990u);
}

// The sequence handed out with an item is its place in the order of enQ calls,
// whoever takes it and however the other items are taken (deQ and deQOrDone count
// too); the relaxed counts agree once the threads are done.
TEST(BlockingQueueTest, SequenceOfATakenItemIsItsPlaceInTheQueue) {
  for (int consumers : {1, 8}) {
    SCOPED_TRACE(std::to_string(consumers) + " consumers");
    constexpr int kItems = 20000;
    BlockingQueue<std::string> q;
    q.addProducer();
    std::mutex mtx;
    std::map<int, std::uint64_t> sequenceOf;  // item -> the sequence it was taken with
    std::atomic<int> plainTakes{0};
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
          if (!q.deQOrDone(s, seq)) return;
          std::lock_guard<std::mutex> lock(mtx);
          EXPECT_TRUE(sequenceOf.emplace(std::stoi(s), seq).second) << "taken twice: " << s;
        }
      });
    for (int i = 0; i < kItems; ++i) q.enQ(std::to_string(i));
    q.producerDone();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sequenceOf.size() + static_cast<size_t>(plainTakes.load()),
              static_cast<size_t>(kItems));
    for (const auto& [i, seq] : sequenceOf) EXPECT_EQ(seq, static_cast<std::uint64_t>(i));
    EXPECT_EQ(q.takenRelaxed(), static_cast<std::uint64_t>(kItems));
    EXPECT_EQ(q.sizeRelaxed(), 0u);
    q.enQ(std::string("late"));
    EXPECT_EQ(q.sizeRelaxed(), 1u);
    EXPECT_EQ(q.deQ(), "late");
    EXPECT_EQ(q.takenRelaxed(), static_cast<std::uint64_t>(kItems) + 1);
  }
}

}  // namespace
