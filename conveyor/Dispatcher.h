#pragma once

// What the consumers of a Conveyor do while they wait, and when they sleep. Internal
// to the Conveyor; not installed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "blockingqueue/BlockingQueue.h"
#include "concurrency/EventCount.h"
#include "concurrency/ThreadSlots.h"
#include "conveyor/JobBoard.h"
#include "filesystem/Descriptors.h"
#include "interfaces/IJobs.h"
#include "interfaces/IReport.h"
#include "sifter/ReadAhead.h"

// The one place that decides what an idle consumer does, in this order: take a
// queued path; else run a piece of a large file another consumer holds; else list a
// directory ahead for the walk; else sleep until one of those may have appeared, the
// walk and every hold have ended, or a stop was requested. Sleepers share one event
// count: a batch of k new paths or k new pieces wakes at most k of them (one, which
// wakes the next if it leaves work behind), and a sleeper sleeps once, not in a loop
// of short waits.
//
// The schedule: which of the walk and the searchers limits the search now. A consumer
// that finds nothing to do and goes to sleep shows that the searchers outrun the walk;
// a queue of kWalkBoundQueue paths or more shows that the walk is ahead. The walk
// counts as the limit from such a sleep (and from the start) until kWalkBoundTakes
// further paths have been taken with no consumer going to sleep again, and only while
// fewer than kWalkBoundQueue paths wait: then each consumer lists one directory ahead
// for the walk (when one waits to be listed) before each path it takes, so that the
// walk's committing thread finds its next directories listed instead of listing them
// itself. Otherwise the searchers are the limit, and they list only when nothing else
// is left, as above. The rule looks at the walk through what it leaves the consumers
// (sleeps, takes and the paths waiting), not at the clock or the thread count, so it
// decides the same way at one thread and at many.
//
// The one other place that lists directories ahead for the walk is the open-ahead
// pool (OpenAhead): its idle helpers run the same ReadAhead::helpOnce between opens,
// given to them by the Conveyor as their listOne. No other thread lists ahead.
//
// It also keeps, for the Conveyor:
//  - the walk positions: a path's position is the number of paths taken out of the
//    queue before it, so it is counted once, where it is handed out; and which
//    positions are settled (handed out and finished, a consumer finishing an item
//    when it next calls in);
//  - the holds (a feed's leases), which keep hasMore from answering false;
//  - the room budget of the queue: the walk waits before a batch while the queue is
//    over budget and consumers are taking or busy with a path, until half of it is
//    free; when nobody takes and nobody holds a path for one idle period (no
//    consumer at all), it goes on unbounded until somebody takes again;
//  - the stop request, which wakes every sleeper and every room wait.
//
// Threads: the consumer operations from any number of consumer threads at once; the
// room wait and the batch notices from the walking thread; the rest from any thread.
// It takes no lock of its own: the queue's lock and atomics only. The queue, the
// read-ahead and the descriptor gate are borrowed and outlive it.
class Dispatcher {
 public:
  struct Budget {
    size_t items;
    size_t bytes;
    std::chrono::milliseconds idle;
  };

  // `gate` tells the room wait whether consumers wait for descriptors.
  Dispatcher(BlockingQueue<std::string>& queue, ReadAhead& readAhead, Budget budget,
             const FileSystem::DescriptorGate& gate);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // --- Consumers. Each call first finishes the item the caller took last. ---
  // True as soon as a path is queued; false once the walks and every hold have
  // ended and nothing is queued or posted, or a stop was requested. Meanwhile runs
  // pieces and lists ahead, or sleeps.
  bool hasMore();
  // Takes the next path and its position; waits as hasMore does when none is queued.
  // False, with an empty path and kNoPosition, when hasMore would answer false. With
  // `hold`, the caller holds the source open until release().
  bool take(std::string& path, std::uint64_t& position, bool hold);
  void release();
  void post(IJobs::Job& job, size_t pieces) { jobs_.post(job, pieces); }
  void finish(IJobs::Job& job);
  void useContext(IJobs::Context* context);
  // The calling consumer is gone: the item it took last is finished.
  void leave() { finishCurrent(me()); }

  // --- The walk. ---
  void walkStarted();
  void walkEnded();
  // Before a batch goes into the queue: waits while the queue is over budget (see
  // above). Walking thread only.
  void waitForRoom();
  // After `items` paths of `bytes` bytes went into the queue: they may be taken now.
  // Every path put into the queue is announced once, by whoever put it in. A path
  // put in while no walk may be running is framed by sending() before its enQ.
  void added(size_t items, size_t bytes);
  void sending() { inTransit_.fetch_add(1, std::memory_order_seq_cst); }
  void sent(size_t bytes) {
    added(1, bytes);
    arrived();
  }
  // After sending() when the enQ failed.
  void notSent() { arrived(); }
  // The walk has a directory a sleeper could list.
  void wakeOne() { work_.notifyOne(); }

  // --- Control and counts. ---
  // Whether this call was the first.
  bool requestStop();
  const std::atomic<bool>& stopFlag() const { return stop_; }
  // Ends every room wait, now and from now on (the owner is going away).
  void endRoomWaits();
  // Every position below the answer has been handed out and finished.
  std::uint64_t settledBelow() const;
  // Test seams, at the moment of the call: whether the walk waits for room, and how
  // many consumers are asleep or about to be.
  bool waitingForRoom() const { return room_.hasWaiters(); }
  unsigned sleepers() const { return work_.waiters(); }
  // Test seam: called on the consumer's thread inside every look at whether the search
  // is over, after its first count (the walks) is read and before the others, so that
  // a test can end the walk or save a path just there. Null unless set; set before any
  // consumer calls in.
  void setOverHook(std::function<void()> hook) { overHook_ = std::move(hook); }
  // Test seam: lists one directory ahead in place of the read-ahead's helpOnce (whether
  // it did). Set before any consumer calls in.
  void setLister(std::function<bool()> listOne) { lister_ = std::move(listOne); }
  // Paths taken, with no consumer going to sleep, after which the walk no longer counts
  // as the limit (see the schedule above).
  static constexpr std::uint64_t kWalkBoundTakes = 256;
  // Paths queued from which on the walk is ahead of the searchers, whatever the sleeps.
  static constexpr long kWalkBoundQueue = 64;

 private:
  // One consumer thread's record, at the thread's slot among kConsumers. Past
  // kConsumers threads, records are shared round-robin as the slots are; a shared
  // record lends no context, and its thread's positions may be counted settled
  // early, so kConsumers is well above the consumers a search runs (1,024 at most).
  struct alignas(64) Consumer {
    // The lowest position this thread may still be busy with, or kIdle.
    std::atomic<std::uint64_t> busyFrom{kIdle};
    IJobs::Context* context = nullptr;  // lent to the pieces this thread runs
    // Listed a directory ahead since its last take: the walk-bound schedule lists once
    // per path, not in place of the paths. This thread's (or its round-robin sharers').
    std::atomic<bool> listedFirst{false};
    std::thread::id owner;  // the thread the record belongs to
  };
  static constexpr std::uint64_t kIdle = UINT64_MAX;
  static constexpr unsigned kConsumers = 2048;

  enum class Found { item, work, over, nothing };

  Consumer& me();
  static IJobs::Context* lent(const Consumer& c);
  void finishCurrent(Consumer& c);
  // One look at every source, in order; runs a piece or lists a directory when that
  // is what it finds.
  Found look(Consumer& c);
  bool over() const;
  // Whether the walk counts as the limit now (see the schedule above).
  bool walkBound() const;
  bool listOne() { return lister_ ? lister_() : readAhead_.helpOnce(); }
  // Claims one of the queued paths announced by added(); false when none is left.
  bool claim();
  // Ends a path's transit (see inTransit_).
  void arrived();
  // Sleeps until something may have changed; false when there is nothing left.
  bool awaitItem(Consumer& c);

  BlockingQueue<std::string>& queue_;
  ReadAhead& readAhead_;
  const Budget budget_;
  const FileSystem::DescriptorGate& gate_;
  JobBoard jobs_;
  concurrency::EventCount work_;  // consumers sleep here
  concurrency::EventCount room_;  // the walk sleeps here for room
  std::atomic<bool> stop_{false};
  std::atomic<bool> roomWaitsEnded_{false};
  std::atomic<int> walks_{0};       // walks running
  std::atomic<long> holds_{0};      // leases whose hold has not ended
  std::atomic<long> unclaimed_{0};  // paths announced by added() and not yet claimed
  // Paths between a claim and the take from the queue, or between a direct save's
  // enQ and its announcement: while there are any, the search is not over.
  std::atomic<long> inTransit_{0};
  std::atomic<long> busy_{0};     // consumers with a path taken and not finished
  std::atomic<size_t> bytes_{0};  // the path bytes queued
  // While nobody takes: the taken count at which the room wait gave up, or kIdle.
  std::uint64_t gaveUpAt_ = kIdle;  // walking thread only
  // The taken count when a consumer last went to sleep with nothing to do; 0 until one
  // has, so that the walk counts as the limit for the first paths too.
  std::atomic<std::uint64_t> sleptAt_{0};
  std::function<void()> overHook_;  // see setOverHook
  std::function<bool()> lister_;    // see setLister
  concurrency::ThreadSlots slots_{kConsumers};
  const std::unique_ptr<Consumer[]> consumers_;  // kConsumers, indexed by slot
};
