#include "concurrency/EventCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/Deadline.h"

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
// prepare / check again / wait protocol, by hand or through await. Every item is taken
// and nobody sleeps for ever, at several thread counts.
TEST(EventCount, NoWakeUpIsLost) {
  for (const bool byAwait : {false, true})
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
            if (byAwait) {
              ec.await([&] { return available.load() > 0 || done.load(); });
              continue;
            }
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
      EXPECT_EQ(taken.load(), kItems) << consumers << (byAwait ? " through await" : "");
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

namespace {

// A predicate that answers from a script, false once the script runs out, and counts
// the checks.
struct Scripted {
  std::vector<bool> answers;
  int checks = 0;
  bool operator()() {
    const size_t i = static_cast<size_t>(checks++);
    return i < answers.size() && answers[i];
  }
};

// await and awaitFor on one thread: how many checks each outcome takes, what a timed
// wait answers, and that no return leaves the caller counted as a waiter.
TEST(EventCount, AwaitChecksBeforeAndAfterAnnouncing) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    bool timed;     // awaitFor with a deadline already past, else await
    bool expected;  // awaitFor's answer
    int checks;
  };
  const Case cases[] = {
      {"true at once: no announcement", {true}, false, true, 1},
      {"true at the check after announcing", {false, true}, false, true, 2},
      {"timed, true at once", {true}, true, true, 1},
      {"timed, true after announcing", {false, true}, true, true, 2},
      {"timed, true only at the check after the deadline", {false, false, true}, true, true, 3},
      {"timed, never true", {}, true, false, 3},
  };
  for (const Case& c : cases) {
    concurrency::EventCount ec;
    Scripted pred{c.answers};
    if (c.timed) {
      const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
      EXPECT_EQ(ec.awaitFor(std::ref(pred), past), c.expected) << c.name;
    } else {
      ec.await(std::ref(pred));
    }
    EXPECT_EQ(pred.checks, c.checks) << c.name;
    EXPECT_FALSE(ec.hasWaiters()) << c.name;
  }
}

// A waiter asleep in await or awaitFor wakes for a notify after the change, and a
// notify before the change it waits for puts it back to sleep rather than ending it.
TEST(EventCount, AwaitSleepsUntilTheConditionHolds) {
  for (const bool timed : {false, true}) {
    concurrency::EventCount ec;
    std::atomic<int> step{0};
    std::atomic<bool> answer{false};
    std::thread waiter([&] {
      auto reached = [&] { return step.load() == 2; };
      if (timed)
        answer = ec.awaitFor(reached, swarmtest::Deadline().when());
      else
        ec.await(reached);
      answer = answer || !timed;
    });
    ASSERT_TRUE(swarmtest::waitUntil([&] { return ec.hasWaiters(); }));
    step = 1;
    ec.notifyAll();  // not yet: the waiter checks and sleeps again
    ASSERT_TRUE(swarmtest::waitUntil([&] { return ec.hasWaiters(); }));
    EXPECT_FALSE(answer.load());
    step = 2;
    ec.notifyAll();
    waiter.join();
    EXPECT_TRUE(answer.load()) << (timed ? "awaitFor" : "await");
    EXPECT_FALSE(ec.hasWaiters());
  }
}

// A timed wait whose condition never comes sleeps to its deadline, gives up, and
// leaves no waiter counted.
TEST(EventCount, AwaitForGivesUpAtTheDeadline) {
  concurrency::EventCount ec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  EXPECT_FALSE(ec.awaitFor([] { return false; }, deadline));
  EXPECT_FALSE(ec.hasWaiters());
}

}  // namespace
