#include "conveyor/Dispatcher.h"

#include <algorithm>

Dispatcher::Dispatcher(BlockingQueue<std::string>& queue, ReadAhead& readAhead, Budget budget,
                       const FileSystem::DescriptorGate& gate)
    : queue_(queue),
      readAhead_(readAhead),
      budget_(budget),
      gate_(gate),
      jobs_([this] { wakeOne(); }),
      consumers_(std::make_unique<Consumer[]>(kConsumers)) {}

Dispatcher::Consumer& Dispatcher::me() {
  Consumer& c = consumers_[slots_.mine()];
  if (c.owner == std::thread::id()) c.owner = std::this_thread::get_id();
  return c;
}

void Dispatcher::finishCurrent(Consumer& c) {
  if (c.busyFrom.load(std::memory_order_relaxed) == kIdle) return;
  c.busyFrom.store(kIdle, std::memory_order_seq_cst);
  busy_.fetch_sub(1, std::memory_order_relaxed);
}

bool Dispatcher::over() const {
  // Each count is read after the ones that the writers change later, so that a path
  // on its way is seen at one step or the next:
  //  - the walk announces every path it queues (added: unclaimed_) before it ends
  //    (walkEnded: walks_), so a walk seen ended here has its last paths counted in
  //    unclaimed_ read below, or claimed by then;
  //  - a direct save counts itself in transit (sending) before its path is queued and
  //    announced, and leaves transit (arrived) only after; a taker does the same around
  //    its claim. So in-transit is read before unclaimed: nothing in transit here means
  //    that any such path is announced by the time unclaimed_ is read, or still to come
  //    from a save that starts after this look;
  //  - a hold is counted before its path is claimed (see take), so nothing left to
  //    claim here means every hold on a claimed path is counted below.
  // Every access is seq_cst on both sides: the reads see the writes in this order.
  const bool walking = walks_.load(std::memory_order_seq_cst) != 0;
  if (overHook_) overHook_();
  if (walking) return false;
  if (inTransit_.load(std::memory_order_seq_cst) != 0 ||
      unclaimed_.load(std::memory_order_seq_cst) != 0)
    return false;
  return holds_.load(std::memory_order_seq_cst) == 0 && !jobs_.hasPieces();
}

bool Dispatcher::walkBound() const {
  return unclaimed_.load(std::memory_order_relaxed) < kWalkBoundQueue &&
         queue_.taken() - sleptAt_.load(std::memory_order_relaxed) < kWalkBoundTakes;
}

Dispatcher::Found Dispatcher::look(Consumer& c) {
  if (stop_.load(std::memory_order_acquire)) return Found::over;
  if (unclaimed_.load(std::memory_order_acquire) > 0) {
    // The walk is the limit: its next directory first, then the path.
    if (!c.listedFirst.load(std::memory_order_relaxed) && walkBound() && listOne()) {
      c.listedFirst.store(true, std::memory_order_relaxed);
      return Found::work;
    }
    return Found::item;
  }
  if (jobs_.runOnePiece(lent(c))) return Found::work;
  if (listOne()) return Found::work;
  if (over()) return Found::over;
  // About to sleep: the searchers outrun the walk.
  sleptAt_.store(queue_.taken(), std::memory_order_relaxed);
  return Found::nothing;
}

bool Dispatcher::awaitItem(Consumer& c) {
  for (;;) {
    // Sleeps only when a look finds nothing anywhere; a look that ran a piece or
    // listed a directory comes back here to look again.
    Found f = Found::nothing;
    work_.await([&] {
      f = look(c);
      return f != Found::nothing;
    });
    if (f == Found::item) return true;
    if (f == Found::over) return false;
  }
}

bool Dispatcher::hasMore() {
  Consumer& c = me();
  finishCurrent(c);
  return awaitItem(c);
}

bool Dispatcher::take(std::string& path, std::uint64_t& position, bool hold) {
  Consumer& c = me();
  // A consumer that comes back for its next path stays counted busy until it has one
  // or finds none: to the room wait, a consumer between two paths is somebody taking,
  // not nobody. Its position is settled at once, as always.
  struct StillBusy {
    std::atomic<long>* busy;
    ~StillBusy() {
      if (busy != nullptr) busy->fetch_sub(1, std::memory_order_relaxed);
    }
  } stillBusy{nullptr};
  if (c.busyFrom.load(std::memory_order_relaxed) != kIdle) {
    c.busyFrom.store(kIdle, std::memory_order_seq_cst);
    stillBusy.busy = &busy_;
  }
  while (awaitItem(c)) {
    // Busy from at most the position the path will get, before it leaves the
    // queue, so that settledBelow never counts it as settled; and a hold counted
    // before the path leaves, so that over() never sees neither.
    c.busyFrom.store(queue_.taken(), std::memory_order_seq_cst);
    if (hold) holds_.fetch_add(1, std::memory_order_seq_cst);
    // Claim a path before taking the queue's lock: consumers that lose the race for
    // the last paths never touch the lock, and a claimed path is there to take.
    inTransit_.fetch_add(1, std::memory_order_seq_cst);
    const bool claimed = claim() && queue_.tryDeQ(path, position);
    arrived();
    if (claimed) {
      // Every position from the one marked up to this one went to consumers that
      // marked themselves the same way.
      c.busyFrom.store(position, std::memory_order_seq_cst);
      c.listedFirst.store(false, std::memory_order_relaxed);
      if (stillBusy.busy != nullptr)
        stillBusy.busy = nullptr;  // the count carries over to this path
      else
        busy_.fetch_add(1, std::memory_order_relaxed);
      const size_t left = queue_.sizeRelaxed();
      bytes_.fetch_sub(std::min(bytes_.load(std::memory_order_relaxed), path.size()),
                       std::memory_order_relaxed);
      // Leaving paths behind: the next sleeper may come for them.
      if (unclaimed_.load(std::memory_order_relaxed) > 0) work_.notifyOne();
      if (room_.hasWaiters() && left <= budget_.items / 2 &&
          bytes_.load(std::memory_order_relaxed) <= budget_.bytes / 2)
        room_.notifyAll();
      return true;
    }
    // Another consumer took it first.
    c.busyFrom.store(kIdle, std::memory_order_seq_cst);
    if (hold) release();
  }
  path.clear();
  position = Report::kNoPosition;
  return false;
}

void Dispatcher::arrived() {
  // A sleeper may have found nothing to claim and this path still in transit.
  if (inTransit_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      walks_.load(std::memory_order_seq_cst) == 0 && work_.hasWaiters())
    work_.notifyAll();
}

bool Dispatcher::claim() {
  long n = unclaimed_.load(std::memory_order_relaxed);
  while (n > 0)
    if (unclaimed_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return true;
  return false;
}

void Dispatcher::release() {
  if (holds_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      walks_.load(std::memory_order_seq_cst) == 0)
    work_.notifyAll();  // the last hold: sleepers may now find everything over
}

void Dispatcher::finish(IJobs::Job& job) {
  Consumer& c = me();
  jobs_.finish(job, lent(c));
}

void Dispatcher::useContext(IJobs::Context* context) {
  Consumer& c = me();
  if (c.owner == std::this_thread::get_id()) c.context = context;
}

IJobs::Context* Dispatcher::lent(const Consumer& c) {
  // A record shared with another thread (past the slots) lends nothing.
  return c.owner == std::this_thread::get_id() ? c.context : nullptr;
}

void Dispatcher::walkStarted() { walks_.fetch_add(1, std::memory_order_seq_cst); }

void Dispatcher::walkEnded() {
  // After every added() of this walk: over() takes a walk seen ended for one whose
  // paths are all counted.
  walks_.fetch_sub(1, std::memory_order_seq_cst);
  work_.notifyAll();
}

void Dispatcher::added(size_t items, size_t bytes) {
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (items == 0) return;
  unclaimed_.fetch_add(static_cast<long>(items), std::memory_order_seq_cst);
  work_.notifyOne();
}

void Dispatcher::waitForRoom() {
  auto full = [&](size_t items, size_t bytes) {
    return queue_.sizeRelaxed() > items || bytes_.load(std::memory_order_relaxed) > bytes;
  };
  if (!full(budget_.items, budget_.bytes)) return;
  if (gaveUpAt_ != kIdle && queue_.taken() == gaveUpAt_) return;  // still nobody takes
  gaveUpAt_ = kIdle;
  // Once full, wait until half of it is free: the walk then adds many batches per
  // wait, and takers do not wake it for every path.
  const size_t items = budget_.items / 2;
  const size_t bytes = budget_.bytes / 2;
  auto done = [&] {
    return stop_.load(std::memory_order_acquire) ||
           roomWaitsEnded_.load(std::memory_order_acquire) || !full(items, bytes);
  };
  std::uint64_t seen = queue_.taken();
  // One idle period at a time.
  while (!room_.awaitFor(done, std::chrono::steady_clock::now() + budget_.idle)) {
    const std::uint64_t now = queue_.taken();
    // No consumer at all; or consumers that wait for descriptors, some of which the
    // walk holds and closes only as it goes on: go on until somebody takes.
    if ((now == seen && busy_.load(std::memory_order_relaxed) == 0) || gate_.waiting() > 0) {
      gaveUpAt_ = now;
      return;
    }
    seen = now;
  }
}

bool Dispatcher::requestStop() {
  const bool first = !stop_.exchange(true, std::memory_order_acq_rel);
  work_.notifyAll();
  room_.notifyAll();
  return first;
}

void Dispatcher::endRoomWaits() {
  roomWaitsEnded_.store(true, std::memory_order_release);
  room_.notifyAll();
}

std::uint64_t Dispatcher::settledBelow() const {
  // The count first: a consumer marks itself busy before its take moves the count,
  // so every position below the count read here is either seen busy below or
  // finished.
  std::uint64_t low = queue_.taken();
  const unsigned used = slots_.used();
  for (unsigned i = 0; i < used; ++i)
    low = std::min(low, consumers_[i].busyFrom.load(std::memory_order_seq_cst));
  return low;
}
