#include "concurrency/EventCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The single-thread steps: which sequences leave a wait that returns at once.
TEST(EventCount, PrepareNotifyWaitReturnsAtOnce) {
  concurrency::EventCount ec;
  EXPECT_FALSE(ec.hasWaiters());
  auto key = ec.prepareWait();
  EXPECT_TRUE(ec.hasWaiters());
  ec.notifyOne();
  ec.wait(key);  // the epoch moved: no sleep
  EXPECT_FALSE(ec.hasWaiters());
}

TEST(EventCount, NotifyWithoutWaiterIsForgotten) {
  concurrency::EventCount ec;
  ec.notifyAll();
  auto key = ec.prepareWait();
  ec.cancelWait();
  auto again = ec.prepareWait();
  EXPECT_EQ(key, again);  // nothing moved the epoch
  ec.cancelWait();
  EXPECT_FALSE(ec.hasWaiters());
}

// Producers publish items behind a counter and notify; consumers follow the
// prepare / check again / wait protocol. Every item is taken and nobody sleeps for
// ever, at several thread counts.
TEST(EventCount, NoWakeUpIsLost) {
  for (int consumers : {1, 2, 8}) {
    concurrency::EventCount ec;
    std::atomic<long> available{0};
    std::atomic<long> taken{0};
    std::atomic<bool> done{false};
    constexpr long kItems = 20000;
    auto tryTake = [&] {
      long a = available.load();
      while (a > 0)
        if (available.compare_exchange_weak(a, a - 1)) return true;
      return false;
    };
    std::vector<std::thread> pool;
    for (int c = 0; c < consumers; ++c) {
      pool.emplace_back([&] {
        for (;;) {
          if (tryTake()) {
            taken.fetch_add(1);
            continue;
          }
          if (done.load()) return;
          auto key = ec.prepareWait();
          if (available.load() > 0 || done.load()) {
            ec.cancelWait();
            continue;
          }
          ec.wait(key);
        }
      });
    }
    for (long i = 0; i < kItems; ++i) {
      available.fetch_add(1);
      ec.notifyOne();
    }
    while (taken.load() != kItems) std::this_thread::yield();
    done.store(true);
    ec.notifyAll();
    for (auto& t : pool) t.join();
    EXPECT_EQ(taken.load(), kItems) << consumers;
    EXPECT_FALSE(ec.hasWaiters());
  }
}

}  // namespace

namespace {

// A timed wait reports a notify, and gives up without one.
TEST(EventCount, TimedWaitTellsANotifyFromATimeout) {
  concurrency::EventCount ec;
  auto key = ec.prepareWait();
  EXPECT_FALSE(ec.waitFor(key, std::chrono::milliseconds(1)));
  EXPECT_FALSE(ec.hasWaiters());
  key = ec.prepareWait();
  ec.notifyAll();
  EXPECT_TRUE(ec.waitFor(key, std::chrono::hours(1)));
}

}  // namespace
