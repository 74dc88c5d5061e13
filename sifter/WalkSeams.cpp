/*
 * Keeps process-wide totals in relaxed atomics, and one set of hooks copied in and out under a
 * mutex.
 */
#include "sifter/WalkSeams.h"

#include <atomic>
#include <mutex>

namespace finder {

namespace {

std::atomic<long> liveNodes{0};
std::atomic<long> liveBytes{0};
std::mutex hooksMtx;
WalkHooks hooks;  // guarded by hooksMtx

}  // namespace

long liveWalkNodes() { return liveNodes.load(std::memory_order_relaxed); }

long liveWalkBytes() { return liveBytes.load(std::memory_order_relaxed); }

void countWalkNodes(long nodes, long bytes) {
  // Zero when only a path is kept or dropped. The totals change separately, so a reader may see
  // one without the other.
  if (nodes != 0) liveNodes.fetch_add(nodes, std::memory_order_relaxed);
  liveBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void setWalkHooks(const WalkHooks& newHooks) {
  std::lock_guard<std::mutex> lock(hooksMtx);
  hooks = newHooks;
}

WalkHooks walkHooks() {
  std::lock_guard<std::mutex> lock(hooksMtx);
  return hooks;
}

}  // namespace finder
