#include "filesystem/Descriptors.h"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace FileSystem {

namespace {

// The state behind the one DescriptorGate. `state` holds the number of open
// short-lived descriptors in its low 32 bits and a count of closes above them, so
// that one atomic step records an open or a close.
struct GateState {
  static constexpr uint64_t kOne = 1;
  static constexpr uint64_t kClose = uint64_t{1} << 32;
  static constexpr uint64_t kCountMask = kClose - 1;

  std::atomic<uint64_t> state{0};
  std::atomic<int> waiters{0};
  std::mutex mtx;
  std::condition_variable cv;

  void wakeWaiters() {
    if (waiters.load(std::memory_order_seq_cst) == 0) return;
    // Taking the lock orders this wake-up after a waiter's test of the state.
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

uint64_t DescriptorGate::mark() const {
  return gateState().state.load(std::memory_order_seq_cst) & ~GateState::kCountMask;
}

void DescriptorGate::opened() { gateState().state.fetch_add(GateState::kOne); }

void DescriptorGate::closed() {
  GateState& g = gateState();
  g.state.fetch_add(GateState::kClose - GateState::kOne);
  g.wakeWaiters();
}

void DescriptorGate::kept() {
  GateState& g = gateState();
  g.state.fetch_sub(GateState::kOne);
  g.wakeWaiters();  // a waiter that now has nothing left to wait for gives up
}

void DescriptorGate::keptClosed() {
  GateState& g = gateState();
  g.state.fetch_add(GateState::kClose);
  g.wakeWaiters();
}

bool DescriptorGate::waitAfterFull(uint64_t mark) {
  GateState& g = gateState();
  auto closedSince = [&](uint64_t s) { return (s & ~GateState::kCountMask) != mark; };
  uint64_t s = g.state.load();
  if (closedSince(s)) return true;
  if ((s & GateState::kCountMask) == 0) return false;
  std::unique_lock<std::mutex> lock(g.mtx);
  g.waiters.fetch_add(1);
  for (;;) {
    s = g.state.load();
    if (closedSince(s) || (s & GateState::kCountMask) == 0) break;
    g.cv.wait(lock);
  }
  g.waiters.fetch_sub(1);
  return closedSince(s);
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
