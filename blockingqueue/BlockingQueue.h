#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

// A FIFO queue shared between threads. Every operation may be called from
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
// The queue itself has no capacity limit. A producer that wants one asks for room
// first (waitForRoom), which waits only while takers keep taking, so a queue nobody
// drains never blocks its producer for long. A waiting taker can also be nudged
// awake without an item (nudge), to do other work for the producer.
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

  // Appends every item of `items`, in order, under one lock acquisition, and
  // leaves `items` empty.
  void enQAll(std::vector<T>& items) {
    if (items.empty()) return;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      for (T& t : items) {
        bytes_ += itemBytes(t);
        q_.push(std::move(t));
      }
      count_.store(q_.size(), std::memory_order_release);
      wake = claimWakeLocked();
    }
    items.clear();
    if (wake) cv_.notify_one();
  }

  // What a taker woke up for.
  enum class Wake { item, done, nudged };

  // Like waitNotEmptyOrDone, but also comes back, with `nudged`, when nudge() is
  // called while it waits.
  Wake waitNotEmptyDoneOrNudged() {
    return waitNotEmptyDoneOrNudged([] { return false; });
  }

  // Like waitNotEmptyDoneOrNudged(), and also comes back, with `nudged`, when
  // nudgeAll() is called while it waits, or once `wakeFor()` is true. `wakeFor` is
  // tested under the queue's lock, so a reason to wake that is set before a
  // nudgeAll() is never missed.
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

  // Wakes one taker waiting in waitNotEmptyDoneOrNudged, if any waits. Cheap when
  // none does.
  void nudge() {
    if (sleepers_.load(std::memory_order_acquire) == 0) return;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      ++nudges_;
      wake = claimWakeLocked();
    }
    if (wake) cv_.notify_one();
  }

  // Whether an item is queued at the moment of the call; takes no lock.
  bool hasItems() const { return count_.load(std::memory_order_acquire) != 0; }

  // Whether some taker waits for an item at the moment of the call.
  bool hasSleepers() const { return sleepers_.load(std::memory_order_acquire) != 0; }

  // Test seams: how many threads wait, at the moment of the call, for an item (in the
  // take operations) and for room (in waitForRoom). Read under the lock, so a count
  // above zero means that many threads are inside the wait and have tested its
  // condition. For tests that must act only once a thread really waits.
  size_t takeWaitersForTesting() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return waiters_;
  }
  size_t roomWaitersForTesting() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return roomWaiters_;
  }

  // When the queue holds more than `maxItems` items or `maxBytes` bytes of items (a
  // string counts its length), waits while items are being taken, until it holds
  // half of each at most. Returns then; when no item has been taken for `idle` (and
  // from then on does not wait again until an item is taken); or at once once
  // stopWaits() has been called.
  void waitForRoom(size_t maxItems, size_t maxBytes, std::chrono::milliseconds idle) {
    std::unique_lock<std::mutex> lock(mtx_);
    if (q_.size() <= maxItems && bytes_ <= maxBytes) return;
    if (idleSkip_ || waitsStopped_) return;
    // Once full, wait until half of it has been taken: the producer then adds many
    // items per wait, and takers do not wake it for every item they take.
    roomItems_ = maxItems / 2;
    roomBytes_ = maxBytes / 2;
    ++roomWaiters_;
    auto full = [&] { return q_.size() > roomItems_ || bytes_ > roomBytes_; };
    std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    while (full() && !waitsStopped_) {
      const bool timedOut = roomCv_.wait_for(lock, idle) == std::cv_status::timeout;
      const std::uint64_t now = taken_.load(std::memory_order_relaxed);
      if (timedOut && now == taken) {
        idleSkip_ = true;  // nobody takes: go on unbounded until somebody does
        break;
      }
      taken = now;
    }
    --roomWaiters_;
  }

  // Ends every waitForRoom at once, now and from now on.
  void stopWaits() {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      waitsStopped_ = true;
    }
    roomCv_.notify_all();
  }

  // Announces a producer whose end the *OrDone operations wait for.
  void addProducer() {
    std::lock_guard<std::mutex> lock(mtx_);
    ++producers_;
  }

  // Ends an announced producer; when none is left, wakes every waiter. Takes the
  // lock only then: a consumer that ends its hold on an item (see
  // deQOrDoneAndAddProducer) pays one atomic step while others remain.
  void producerDone() {
    size_t p = producers_.load(std::memory_order_relaxed);
    while (p > 0 && !producers_.compare_exchange_weak(p, p - 1, std::memory_order_acq_rel)) {
    }
    if (p > 1) return;
    // A waiter tests producers_ under the lock: taking it here puts this end either
    // before its test or after it has gone to sleep, where the notify reaches it.
    { std::lock_guard<std::mutex> lock(mtx_); }
    cv_.notify_all();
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
  // Items ever put in (those taken out and those still queued), counted under the
  // lock: the sequence the next item put in will be taken out with.
  std::uint64_t pushedCount() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return taken_.load(std::memory_order_relaxed) + q_.size();
  }

 private:
  static size_t itemBytes(const T& t) {
    if constexpr (requires { t.size(); })
      return t.size();
    else
      return 0;
  }

  void push(T&& t) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      bytes_ += itemBytes(t);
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
    sleepers_.store(++waiters_, std::memory_order_release);
    cv_.wait(lock);
    sleepers_.store(--waiters_, std::memory_order_release);
    wakePending_ = false;
  }

  T popLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(q_.front());
    q_.pop();
    bytes_ -= itemBytes(item);
    count_.store(q_.size(), std::memory_order_release);
    // Written under mtx_ only, so a plain increment of the loaded value is exact.
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    idleSkip_ = false;
    bool wakeNext = !q_.empty() && claimWakeLocked();
    bool roomNow = roomWaiters_ > 0 && q_.size() <= roomItems_ && bytes_ <= roomBytes_;
    lock.unlock();
    if (wakeNext) cv_.notify_one();
    if (roomNow) roomCv_.notify_all();
    return item;
  }

  std::queue<T, std::deque<T>> q_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  size_t waiters_ = 0;                   // threads blocked in cv_.wait
  bool wakePending_ = false;             // a notify_one has been sent and not yet consumed
  // Announced producers that have not ended; raised under mtx_, lowered without it
  // (producerDone), tested under it.
  std::atomic<size_t> producers_{0};
  std::atomic<size_t> count_{0};         // q_.size(), written under mtx_, read without it
  std::atomic<std::uint64_t> taken_{0};  // items popped so far, written under mtx_
  std::atomic<size_t> sleepers_{0};      // waiters_, written under mtx_, read without it
  size_t nudges_ = 0;                    // nudge() and nudgeAll() calls so far
  size_t bytes_ = 0;                     // itemBytes of the queued items
  // waitForRoom: its waiters, the room they wait for, whether nobody took for a whole
  // idle period, and whether waits have been stopped for good.
  std::condition_variable roomCv_;
  size_t roomWaiters_ = 0;
  size_t roomItems_ = 0;
  size_t roomBytes_ = 0;
  bool idleSkip_ = false;
  bool waitsStopped_ = false;
};
