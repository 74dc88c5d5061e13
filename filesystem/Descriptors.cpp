#include "filesystem/Descriptors.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>

#include "concurrency/EventCount.h"
#include "concurrency/ThreadSlots.h"

namespace FileSystem {

namespace {

// The state behind the one DescriptorGate, spread over shards so that the opens and
// closes of different threads touch different cache lines; only a thread short of
// descriptors adds the shards up. Each count only grows.
struct alignas(64) Shard {
  std::atomic<uint64_t> opens{0};       // short-lived descriptors opened
  std::atomic<uint64_t> shortEnds{0};   // short-lived ones closed or kept for long
  std::atomic<uint64_t> closes{0};      // any of ours closed
  std::atomic<uint64_t> keptOpens{0};   // short-lived ones kept open for long
  std::atomic<uint64_t> keptCloses{0};  // kept ones closed
};

constexpr unsigned kShards = 64;

struct GateState {
  Shard shards[kShards];
  concurrency::ThreadSlots slots{kShards};
  concurrency::EventCount closing;  // a thread short of descriptors waits here
  // Opens in a row that used up their idle tries; back to 0 when one of ours opens.
  // Written only by threads short of descriptors and by the first open after them,
  // so the opens of a process with descriptors to spare only read it.
  alignas(64) std::atomic<int> idleRuns{0};

  Shard& mine() { return shards[slots.mine()]; }
  uint64_t closes() const {
    uint64_t n = 0;
    for (const Shard& s : shards) n += s.closes.load(std::memory_order_seq_cst);
    return n;
  }
  // Short-lived descriptors open now. Every end is read before every open: an end
  // counted here had its open counted before it, so the answer may be high for a
  // moment (an open counted whose end came too late to be), never low.
  bool anyShortOpen() const { return sum(&Shard::opens, &Shard::shortEnds); }
  // Descriptors kept open for long (a walk's directories) open now, read the same
  // way.
  bool anyKeptOpen() const { return sum(&Shard::keptOpens, &Shard::keptCloses); }
  bool sum(std::atomic<uint64_t> Shard::*opened, std::atomic<uint64_t> Shard::*ended) const {
    uint64_t ends = 0, opens = 0;
    for (const Shard& s : shards) ends += (s.*ended).load(std::memory_order_seq_cst);
    for (const Shard& s : shards) opens += (s.*opened).load(std::memory_order_seq_cst);
    return opens > ends;
  }
  void wakeWaiters() { closing.notifyAll(); }
};

GateState& gateState() {
  static GateState state;
  return state;
}

std::atomic<DirectoryFaultHook> faultHook{nullptr};

}  // namespace

DescriptorGate& DescriptorGate::instance() {
  static DescriptorGate gate;
  return gate;
}

void DescriptorGate::opened() {
  GateState& g = gateState();
  g.mine().opens.fetch_add(1, std::memory_order_seq_cst);
  if (g.idleRuns.load(std::memory_order_relaxed) != 0)
    g.idleRuns.store(0, std::memory_order_relaxed);
}

void DescriptorGate::closed() {
  GateState& g = gateState();
  Shard& s = g.mine();
  s.shortEnds.fetch_add(1, std::memory_order_seq_cst);
  s.closes.fetch_add(1, std::memory_order_seq_cst);
  g.wakeWaiters();
}

void DescriptorGate::kept() {
  GateState& g = gateState();
  g.mine().keptOpens.fetch_add(1, std::memory_order_seq_cst);
  g.mine().shortEnds.fetch_add(1, std::memory_order_seq_cst);
  g.wakeWaiters();  // a waiter that now has nothing left to wait for gives up
}

void DescriptorGate::keptClosed() {
  GateState& g = gateState();
  g.mine().keptCloses.fetch_add(1, std::memory_order_seq_cst);
  g.mine().closes.fetch_add(1, std::memory_order_seq_cst);
  g.wakeWaiters();
}

bool DescriptorGate::waitAfterFull(uint64_t& mark, bool keptCount) {
  GateState& g = gateState();
  uint64_t now = g.closes();
  if (mark == kNoMark || now != mark) {
    // The first failure, or one of ours closed since the last: try again at once.
    mark = now;
    return true;
  }
  // Until one of ours closes, or none is open that could.
  g.closing.await([&] {
    now = g.closes();
    return now != mark || !(g.anyShortOpen() || (keptCount && g.anyKeptOpen()));
  });
  if (now == mark) return false;
  mark = now;
  return true;
}

namespace {

// The pause before an idle try: sleeps on the gate's closes, so that one of ours
// closing ends it early.
void waitForAClose() {
  GateState& g = gateState();
  const uint64_t seen = g.closes();
  g.closing.awaitFor([&] { return g.closes() != seen; },
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
}

// Relaxed: set only while no open is short of descriptors, by the thread that then
// starts the opens.
std::atomic<DescriptorGate::IdlePause> idlePause{&waitForAClose};

}  // namespace

bool DescriptorGate::retryAfterFull(uint64_t& mark, int& idleTries, bool keptCount) {
  if (waitAfterFull(mark, keptCount)) return true;
  std::atomic<int>& runs = gateState().idleRuns;
  if (runs.load(std::memory_order_relaxed) >= kIdleRuns) return false;
  if (idleTries >= kIdleTries) {
    runs.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ++idleTries;
  idlePause.load(std::memory_order_relaxed)();
  return true;
}

void DescriptorGate::setIdlePauseForTesting(IdlePause pause) {
  idlePause.store(pause != nullptr ? pause : &waitForAClose, std::memory_order_relaxed);
}

std::int64_t DescriptorGate::shortOpen() const {
  const GateState& g = gateState();
  std::int64_t n = 0;
  for (const Shard& s : g.shards)
    n += static_cast<std::int64_t>(s.opens.load(std::memory_order_seq_cst)) -
         static_cast<std::int64_t>(s.shortEnds.load(std::memory_order_seq_cst));
  return n;
}

int DescriptorGate::waiting() const { return static_cast<int>(gateState().closing.waiters()); }

uint64_t DescriptorGate::softLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return uint64_t{1} << 20;
  return limit.rlim_cur;
}

void setDirectoryFaultHook(DirectoryFaultHook hook) { faultHook.store(hook); }

DirectoryFaultHook directoryFaultHook() { return faultHook.load(std::memory_order_acquire); }

}  // namespace FileSystem
