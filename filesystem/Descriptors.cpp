#include "filesystem/Descriptors.h"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace FileSystem {

namespace {

// The state behind the one DescriptorGate, spread over shards so that the opens and
// closes of different threads touch different cache lines; only a thread short of
// descriptors adds the shards up. Each count only grows.
struct alignas(64) Shard {
  std::atomic<uint64_t> opens{0};      // short-lived descriptors opened
  std::atomic<uint64_t> shortEnds{0};  // short-lived ones closed or kept for long
  std::atomic<uint64_t> closes{0};     // any of ours closed
};

constexpr unsigned kShards = 64;

struct GateState {
  Shard shards[kShards];
  std::atomic<unsigned> nextShard{0};
  std::atomic<int> waiters{0};
  std::mutex mtx;
  std::condition_variable cv;

  Shard& mine() {
    thread_local unsigned index = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards[index];
  }
  uint64_t closes() const {
    uint64_t n = 0;
    for (const Shard& s : shards) n += s.closes.load(std::memory_order_seq_cst);
    return n;
  }
  // Short-lived descriptors open now. A shard's end may be counted before the open
  // of another shard that it matches is: the sum is then briefly high, never low
  // for long, and a waiter looks again after each close.
  bool anyShortOpen() const {
    uint64_t opens = 0, ends = 0;
    for (const Shard& s : shards) {
      ends += s.shortEnds.load(std::memory_order_seq_cst);
      opens += s.opens.load(std::memory_order_seq_cst);
    }
    return opens > ends;
  }
  void wakeWaiters() {
    if (waiters.load(std::memory_order_seq_cst) == 0) return;
    // Taking the lock orders this wake-up after a waiter's test of the counts.
    { std::lock_guard<std::mutex> lock(mtx); }
    cv.notify_all();
  }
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

void DescriptorGate::opened() { gateState().mine().opens.fetch_add(1, std::memory_order_seq_cst); }

void DescriptorGate::closed() {
  GateState& g = gateState();
  Shard& s = g.mine();
  s.shortEnds.fetch_add(1, std::memory_order_seq_cst);
  s.closes.fetch_add(1, std::memory_order_seq_cst);
  g.wakeWaiters();
}

void DescriptorGate::kept() {
  GateState& g = gateState();
  g.mine().shortEnds.fetch_add(1, std::memory_order_seq_cst);
  g.wakeWaiters();  // a waiter that now has nothing left to wait for gives up
}

void DescriptorGate::keptClosed() {
  GateState& g = gateState();
  g.mine().closes.fetch_add(1, std::memory_order_seq_cst);
  g.wakeWaiters();
}

bool DescriptorGate::waitAfterFull(uint64_t& mark) {
  GateState& g = gateState();
  uint64_t now = g.closes();
  if (mark == kNoMark || now != mark) {
    // The first failure, or one of ours closed since the last: try again at once.
    mark = now;
    return true;
  }
  std::unique_lock<std::mutex> lock(g.mtx);
  g.waiters.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    now = g.closes();
    if (now != mark || !g.anyShortOpen()) break;
    g.cv.wait(lock);
  }
  g.waiters.fetch_sub(1, std::memory_order_seq_cst);
  if (now == mark) return false;
  mark = now;
  return true;
}

int DescriptorGate::waitersForTesting() const {
  GateState& g = gateState();
  // Under the lock a waiter that has counted itself is inside cv.wait.
  std::lock_guard<std::mutex> lock(g.mtx);
  return g.waiters.load(std::memory_order_seq_cst);
}

uint64_t DescriptorGate::softLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return uint64_t{1} << 20;
  return limit.rlim_cur;
}

void setDirectoryFaultHook(DirectoryFaultHook hook) { faultHook.store(hook); }

DirectoryFaultHook directoryFaultHook() { return faultHook.load(std::memory_order_acquire); }

}  // namespace FileSystem
