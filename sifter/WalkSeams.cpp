#include "sifter/WalkSeams.h"

#include <atomic>
#include <mutex>

namespace finder {

namespace {

std::atomic<long> liveNodes{0};
std::mutex hooksMtx;
WalkHooks hooks;  // guarded by hooksMtx

}  // namespace

long liveWalkNodes() { return liveNodes.load(std::memory_order_relaxed); }

void countWalkNode(int change) { liveNodes.fetch_add(change, std::memory_order_relaxed); }

void setWalkHooks(const WalkHooks& newHooks) {
  std::lock_guard<std::mutex> lock(hooksMtx);
  hooks = newHooks;
}

WalkHooks walkHooks() {
  std::lock_guard<std::mutex> lock(hooksMtx);
  return hooks;
}

}  // namespace finder
