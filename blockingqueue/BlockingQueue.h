#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <utility>

// An unbounded FIFO queue shared between threads. Every operation may be called from
// any number of threads at once; each queue has one mutex and one condition
// variable, and no other lock is taken while it is held.
//
// Items go in and come out by value. deQ() waits, with no time limit, while the
// queue is empty. Producers may also announce themselves (addProducer) and their end
// (producerDone); the *OrDone operations then stop waiting once the queue is empty
// and no announced producer is left, so consumers of a finite stream never wait for
// ever.
//
// Wake-ups: a taker is woken only when one is waiting and no wake-up is already on
// its way; a woken taker that leaves items behind wakes the next sleeper. This keeps
// a fast producer from paying a wake-up per item when takers outrun it.
//
// The queue must outlive every thread that may still call it.
template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;
  ~BlockingQueue() = default;

  // Appends a copy of `t` at the back and wakes a waiting taker if needed.
  void enQ(const T& t) { push(T(t)); }
  void enQ(T&& t) { push(std::move(t)); }

  // Removes and returns the front item; waits while the queue is empty.
  T deQ() {
    std::unique_lock<std::mutex> lock(mtx_);
    while (q_.empty()) waitLocked(lock);
    return popLocked(lock);
  }

  // Like deQ, but returns false without an item once the queue is empty and no
  // announced producer is left.
  bool deQOrDone(T& out) {
    std::unique_lock<std::mutex> lock(mtx_);
    while (q_.empty() && producers_ > 0) waitLocked(lock);
    if (q_.empty()) return false;
    out = popLocked(lock);
    return true;
  }

  // Like deQOrDone, and sets `sequence` to the number of items taken out before
  // this one. The queue is FIFO, so that is the item's place among everything ever
  // put in (0 for the first), as long as nothing taken out is put back.
  bool deQOrDone(T& out, std::uint64_t& sequence) {
    std::unique_lock<std::mutex> lock(mtx_);
    while (q_.empty() && producers_ > 0) waitLocked(lock);
    if (q_.empty()) return false;
    sequence = taken_.load(std::memory_order_relaxed);
    out = popLocked(lock);
    return true;
  }

  // Waits until an item is queued (true) or the queue is empty with no announced
  // producer left (false). Takes nothing.
  bool waitNotEmptyOrDone() {
    // The answer reserves nothing, so a queued item seen without the lock will do.
    if (count_.load(std::memory_order_acquire) != 0) return true;
    std::unique_lock<std::mutex> lock(mtx_);
    if (!q_.empty()) return true;
    while (q_.empty() && producers_ > 0) waitLocked(lock);
    if (q_.empty()) return false;
    // This caller will take one item; if more wait, pass the wake-up on.
    bool wakeNext = q_.size() > 1 && claimWakeLocked();
    lock.unlock();
    if (wakeNext) cv_.notify_one();
    return true;
  }

  // What a taker woke up for.
  enum class Wake { item, done, nudged };

  // Like waitNotEmptyOrDone, and also comes back, with `nudged`, when nudgeAll() is
  // called while it waits, or once `wakeFor()` is true. `wakeFor` is tested under
  // the queue's lock, so a reason to wake that is set before a nudgeAll() is never
  // missed. Takes nothing.
  template <typename WakeFor>
  Wake waitNotEmptyDoneOrNudged(WakeFor&& wakeFor) {
    if (count_.load(std::memory_order_acquire) != 0) return Wake::item;
    std::unique_lock<std::mutex> lock(mtx_);
    const size_t seen = nudges_;
    while (q_.empty() && producers_ > 0 && nudges_ == seen && !wakeFor()) waitLocked(lock);
    if (q_.empty()) return producers_ > 0 ? Wake::nudged : Wake::done;
    bool wakeNext = q_.size() > 1 && claimWakeLocked();
    lock.unlock();
    if (wakeNext) cv_.notify_one();
    return Wake::item;
  }

  // Like deQOrDone(out, sequence), and when it takes an item it also announces a
  // producer, under the same lock, so that no *OrDone wait ends between the take
  // and the announcement; the caller ends it with producerDone(). Returns false,
  // taking nothing, also once `wakeFor()` (tested under the lock) is true while the
  // queue is empty.
  template <typename WakeFor>
  bool deQOrDoneAndAddProducer(T& out, std::uint64_t& sequence, WakeFor&& wakeFor) {
    std::unique_lock<std::mutex> lock(mtx_);
    while (q_.empty() && producers_ > 0 && !wakeFor()) waitLocked(lock);
    if (q_.empty()) return false;
    ++producers_;
    sequence = taken_.load(std::memory_order_relaxed);
    out = popLocked(lock);
    return true;
  }

  // Wakes every taker that waits, to look at its wakeFor() again; takes the lock even
  // when none waits (see waitNotEmptyDoneOrNudged).
  void nudgeAll() {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      ++nudges_;
    }
    cv_.notify_all();
  }

  // Whether an item is queued at the moment of the call; takes no lock.
  bool hasItems() const { return count_.load(std::memory_order_acquire) != 0; }

  // Announces a producer whose end the *OrDone operations wait for.
  void addProducer() {
    std::lock_guard<std::mutex> lock(mtx_);
    ++producers_;
  }

  // Ends an announced producer; when none is left, wakes every waiter.
  void producerDone() {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      if (producers_ > 0) --producers_;
      last = producers_ == 0;
    }
    if (last) cv_.notify_all();
  }

  // The number of items at the moment of the call.
  size_t size() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return q_.size();
  }

  // Counts read without the lock, for progress displays: each is exact at some
  // moment of the call, but the two may come from different moments.
  // How many items are queued.
  size_t sizeRelaxed() const { return count_.load(std::memory_order_relaxed); }
  // How many items have been taken out since the queue was made.
  std::uint64_t takenRelaxed() const { return taken_.load(std::memory_order_relaxed); }

 private:
  void push(T&& t) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      q_.push(std::move(t));
      count_.store(q_.size(), std::memory_order_release);
      wake = claimWakeLocked();
    }
    if (wake) cv_.notify_one();
  }

  // With mtx_ held: whether the caller should notify one sleeper.
  bool claimWakeLocked() {
    if (waiters_ == 0 || wakePending_) return false;
    wakePending_ = true;
    return true;
  }

  void waitLocked(std::unique_lock<std::mutex>& lock) {
    ++waiters_;
    cv_.wait(lock);
    --waiters_;
    wakePending_ = false;
  }

  T popLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(q_.front());
    q_.pop();
    count_.store(q_.size(), std::memory_order_release);
    // Written under mtx_ only, so a plain increment of the loaded value is exact.
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    bool wakeNext = !q_.empty() && claimWakeLocked();
    lock.unlock();
    if (wakeNext) cv_.notify_one();
    return item;
  }

  std::queue<T, std::deque<T>> q_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  size_t waiters_ = 0;                   // threads blocked in cv_.wait
  bool wakePending_ = false;             // a notify_one has been sent and not yet consumed
  size_t producers_ = 0;                 // announced producers that have not ended
  size_t nudges_ = 0;                    // nudgeAll() calls so far
  std::atomic<size_t> count_{0};         // q_.size(), written under mtx_, read without it
  std::atomic<std::uint64_t> taken_{0};  // items popped so far, written under mtx_
};
