#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include "utility/LockSoon.h"

// An unbounded FIFO queue shared between threads. Every operation may be called from
// any number of threads at once; each queue has one mutex and one condition
// variable, and no other lock is taken while it is held. Putting an item in never
// waits.
//
// Items go in and come out by value. deQ() waits, with no time limit, while the queue
// is empty. A queue whose producers have all ended can be closed: deQOrDone() then
// answers false instead of waiting once the queue is empty, so consumers of a finite
// stream never wait for ever.
//
// A taker is woken only when one is waiting, one per item put in.
//
// The queue must outlive every thread that may still call it.
template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;
  ~BlockingQueue() = default;

  // Appends a copy of `t` at the back and wakes one waiting taker.
  void enQ(const T& t) { push(T(t)); }
  void enQ(T&& t) { push(std::move(t)); }

  // Appends every item of `items`, in order, under one lock acquisition, wakes as
  // many waiting takers as items came (at most), and leaves `items` empty.
  void enQAll(std::vector<T>& items) {
    if (items.empty()) return;
    size_t wake;
    {
      acquire();
      std::lock_guard<std::mutex> lock(mtx_, std::adopt_lock);
      for (T& t : items) q_.push(std::move(t));
      count_.store(q_.size(), std::memory_order_release);
      wake = waiters_ < items.size() ? waiters_ : items.size();
    }
    const bool all = wake > 1;
    items.clear();
    if (all)
      cv_.notify_all();
    else if (wake == 1)
      cv_.notify_one();
  }

  // Removes and returns the front item; waits while the queue is empty.
  T deQ() {
    std::unique_lock<std::mutex> lock(mtx_);
    while (q_.empty()) wait(lock);
    return popLocked();
  }

  // Takes the front item into `out` when there is one; never waits.
  bool tryDeQ(T& out) {
    acquire();
    std::lock_guard<std::mutex> lock(mtx_, std::adopt_lock);
    if (q_.empty()) return false;
    out = popLocked();
    return true;
  }

  // Like tryDeQ, and sets `sequence` to the number of items taken out before this
  // one: the item's place among everything ever put in (0 for the first).
  bool tryDeQ(T& out, std::uint64_t& sequence) {
    acquire();
    std::lock_guard<std::mutex> lock(mtx_, std::adopt_lock);
    if (q_.empty()) return false;
    sequence = taken_.load(std::memory_order_relaxed);
    out = popLocked();
    return true;
  }

  // Takes the front item into `out`, waiting while the queue is empty and open;
  // false, taking nothing, once it is empty and closed.
  bool deQOrDone(T& out) {
    std::unique_lock<std::mutex> lock(mtx_);
    while (q_.empty() && !closed_) wait(lock);
    if (q_.empty()) return false;
    out = popLocked();
    return true;
  }

  // Says that no more items will come: every deQOrDone waiting on an empty queue
  // returns false, now and from now on. Items still queued are handed out first.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The number of items at the moment of the call.
  size_t size() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return q_.size();
  }

  // A copy of every queued item, oldest first, taken under the lock; the queue is
  // left as it was.
  std::vector<T> snapshot() const {
    std::lock_guard<std::mutex> lock(mtx_);
    const std::deque<T>& items = q_.*(&Access::c);
    return std::vector<T>(items.begin(), items.end());
  }

  // Test seam: the takers asleep in a wait at the moment of the call (counted under the
  // lock, so each of them is inside its wait by then).
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return waiters_;
  }

  // Counts read without the lock. Each is exact at some moment of the call.
  // How many items are queued (acquire: an item seen here can be taken).
  size_t sizeRelaxed() const { return count_.load(std::memory_order_acquire); }
  // How many items have been taken out since the queue was made: the place, among
  // everything ever put in, of the next item to come out (0 for the first).
  std::uint64_t taken() const { return taken_.load(std::memory_order_seq_cst); }
  // Items ever put in, counted under the lock: the place the next item put in will
  // have among everything ever put in.
  std::uint64_t pushedCount() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return taken_.load(std::memory_order_relaxed) + q_.size();
  }

 private:
  // Takes mtx_. Whoever holds it holds it for a push or a pop only, so a taker that
  // finds it taken tries again a few times before it sleeps on it.
  void acquire() { MyUtil::lockSoon(mtx_); }

  // Reaches the deque inside std::queue (its protected member c) for snapshot().
  struct Access : std::queue<T, std::deque<T>> {
    using std::queue<T, std::deque<T>>::c;
  };

  void push(T&& t) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      q_.push(std::move(t));
      count_.store(q_.size(), std::memory_order_release);
      wake = waiters_ > 0;
    }
    if (wake) cv_.notify_one();
  }

  void wait(std::unique_lock<std::mutex>& lock) {
    ++waiters_;
    cv_.wait(lock);
    --waiters_;
  }

  // With mtx_ held.
  T popLocked() {
    T item = std::move(q_.front());
    q_.pop();
    count_.store(q_.size(), std::memory_order_release);
    // Written under mtx_ only, so a plain increment of the loaded value is exact.
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    return item;
  }

  std::queue<T, std::deque<T>> q_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  size_t waiters_ = 0;  // threads blocked in cv_.wait
  bool closed_ = false;
  std::atomic<size_t> count_{0};         // q_.size(), written under mtx_, read without it
  std::atomic<std::uint64_t> taken_{0};  // items popped so far, written under mtx_
};
