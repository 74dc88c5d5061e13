#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace concurrency {

// Lets threads sleep until "something may have changed" without a lock of its own
// beside the state they watch. A waiter states its condition as a predicate over
// that state and awaits it:
//
//   ec.await([&] { return queued.load() > 0 || stopped.load(); });
//
// and a thread that makes a condition true calls notifyOne() or notifyAll() after
// the change. await() checks the predicate, announces itself as a waiter, checks it
// once more, and only then sleeps, so a change made before notify is seen by the
// second check or ends the sleep: no wake-up is lost. awaitFor() does the same up to
// a deadline. Notifying costs one atomic load when nobody waits. notifyOne() wakes at
// most one sleeper; a waiter that has announced itself but not yet slept sees the
// notification too and does not sleep.
//
// The predicate runs on the waiting thread, any number of times (at least once); it
// may do work of its own and keep what it found in the caller's variables, and it
// must not await the same event count. The announcement and every notify are
// seq_cst; a change the predicate must not miss is written, and read by the
// predicate, seq_cst too, so that of a notifier and a waiter at least one sees the
// other.
//
// await() and awaitFor() are written on three steps that stay public for the rare
// caller that needs to act between them: prepareWait() (announce), then exactly one
// wait() or waitFor() (sleep) or cancelWait() (withdraw). A thread has at most one
// wait announced at a time.
//
// Every operation may be called from any number of threads at once.
class EventCount {
 public:
  using Key = std::uint32_t;

  EventCount() = default;
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  // Returns once `pred()` is true, sleeping between checks (see above).
  template <class Pred>
  void await(Pred pred) {
    for (;;) {
      if (pred()) return;
      const Key key = prepareWait();
      if (pred()) {
        cancelWait();
        return;
      }
      wait(key);
    }
  }

  // Like await, but gives up at `deadline`: whether `pred()` was true at its last
  // check, which comes after the deadline when the deadline ended the wait.
  template <class Pred>
  bool awaitFor(Pred pred, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (pred()) return true;
      const Key key = prepareWait();
      if (pred()) {
        cancelWait();
        return true;
      }
      if (!waitUntil(key, deadline)) return pred();
    }
  }

  // Counts the caller as a waiter and returns the epoch it waits to see change.
  Key prepareWait() {
    const std::uint64_t s = state_.fetch_add(kWaiter, std::memory_order_seq_cst);
    return static_cast<Key>(s >> kEpochShift);
  }

  // Withdraws a prepared wait: the caller found work on its second check.
  void cancelWait() { state_.fetch_sub(kWaiter, std::memory_order_seq_cst); }

  // Sleeps until the epoch differs from `key` (a notify since prepareWait), then
  // withdraws the wait. May return without a notify, as any condition wait may.
  void wait(Key key) {
    while (epoch() == key) futex(FUTEX_WAIT_PRIVATE, key);
    state_.fetch_sub(kWaiter, std::memory_order_seq_cst);
  }

  // Like wait, but gives up at `timeout` from now: whether the epoch moved.
  bool waitFor(Key key, std::chrono::nanoseconds timeout) {
    return waitUntil(key, std::chrono::steady_clock::now() + timeout);
  }

  // Like wait, but gives up at `deadline`: whether the epoch moved.
  bool waitUntil(Key key, std::chrono::steady_clock::time_point deadline) {
    bool moved = true;
    while (epoch() == key) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        moved = false;
        break;
      }
      const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      futex(FUTEX_WAIT_PRIVATE, key, &ts);
    }
    state_.fetch_sub(kWaiter, std::memory_order_seq_cst);
    return moved;
  }

  // Wakes one waiter, if any waits.
  void notifyOne() { notify(1); }
  // Wakes every waiter.
  void notifyAll() { notify(INT_MAX); }

  // How many threads have a wait prepared, at the moment of the call.
  unsigned waiters() const {
    return static_cast<unsigned>(state_.load(std::memory_order_seq_cst) & kWaiterMask);
  }

  // Whether some thread has a wait prepared, at the moment of the call.
  bool hasWaiters() const { return (state_.load(std::memory_order_seq_cst) & kWaiterMask) != 0; }

 private:
  static constexpr int kEpochShift = 32;
  static constexpr std::uint64_t kWaiter = 1;
  static constexpr std::uint64_t kWaiterMask = (std::uint64_t{1} << kEpochShift) - 1;
  static constexpr std::uint64_t kEpoch = std::uint64_t{1} << kEpochShift;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the epoch is the upper half");

  void notify(int count) {
    // Seq_cst pairs with prepareWait: either the waiter's count is seen here, or the
    // waiter's second check sees the change the caller made before notifying.
    if ((state_.load(std::memory_order_seq_cst) & kWaiterMask) == 0) return;
    state_.fetch_add(kEpoch, std::memory_order_seq_cst);
    futex(FUTEX_WAKE_PRIVATE, static_cast<Key>(count));
  }

  Key epoch() const {
    return static_cast<Key>(state_.load(std::memory_order_seq_cst) >> kEpochShift);
  }

  long futex(int op, Key value, const timespec* timeout = nullptr) {
    // The epoch is the upper 32 bits of state_, at offset 4 on a little-endian CPU.
    auto* word = reinterpret_cast<std::uint32_t*>(&state_) + 1;
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
  }

  // Upper half: the epoch, raised by every notify that found a waiter; lower half:
  // the waiters that have prepared and not yet ended their wait.
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace concurrency
