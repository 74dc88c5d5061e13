#include "utility/LockSoon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/Deadline.h"

namespace {

// lockSoon returns holding the lock, whether it was free, or held past every try and
// let go later; for a bare mutex and for a unique_lock over one.
TEST(LockSoon, ReturnsHoldingTheLock) {
  for (const bool heldFirst : {false, true}) {
    for (const bool throughUniqueLock : {false, true}) {
      std::mutex m;
      std::atomic<bool> holding{false}, letGo{false};
      std::thread holder;
      if (heldFirst) {
        holder = std::thread([&] {
          std::lock_guard<std::mutex> lock(m);
          holding = true;
          while (!letGo) std::this_thread::yield();
        });
        ASSERT_TRUE(swarmtest::waitUntil([&] { return holding.load(); }));
      }
      std::atomic<bool> taken{false};
      std::thread taker([&] {
        if (throughUniqueLock) {
          std::unique_lock<std::mutex> lock(m, std::defer_lock);
          MyUtil::lockSoon(lock);
          taken = lock.owns_lock();
        } else {
          MyUtil::lockSoon(m);
          taken = true;
          m.unlock();
        }
      });
      if (heldFirst) {
        EXPECT_FALSE(taken.load());  // still waiting: the holder has it
        letGo = true;
        holder.join();
      }
      taker.join();
      EXPECT_TRUE(taken.load()) << heldFirst << throughUniqueLock;
      EXPECT_TRUE(m.try_lock()) << "the lock was left taken";
      m.unlock();
    }
  }
}

}  // namespace
