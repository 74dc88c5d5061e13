#pragma once

#include <atomic>

#include "interfaces/Export.h"

// A shared source that can be asked to stop early: beside IGet, found by asking the
// source with dynamic_cast<IStoppable*>. After requestStop() the source hands out no
// further item, hasMore() answers false, and the work behind it (a walk, pieces of
// large files) ends at its next check. Consumers that scan for a long time read the
// flag between blocks, so that they end promptly too.
//
// Threads: any thread, any time, as often as wanted; the flag never goes back to
// false for the source's lifetime.
class SWARM_EXPORT IStoppable {
 public:
  // Whether this call was the first to ask: the one that may say why the search
  // stopped, so that it is said once.
  virtual bool requestStop() = 0;
  // The flag requestStop() sets; it lives as long as the source.
  virtual const std::atomic<bool>& stopFlag() const = 0;
  bool stopRequested() const { return stopFlag().load(std::memory_order_acquire); }

 protected:
  ~IStoppable() = default;
};
