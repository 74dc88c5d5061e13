#include "sifter/JobLists.h"

#include <algorithm>

#include "utility/LockSoon.h"

namespace finder {

namespace {

// The key of subdirectory number `index` of `parent` (the start: none).
Job::Key keyBelow(const Job* parent, size_t index) {
  Job::Key key{};
  if (parent == nullptr) return key;
  key = parent->key;
  if (parent->depth < Job::kKeyLevels)
    key[parent->depth] = static_cast<std::uint16_t>(std::min<size_t>(index + 1, 0xFFFF));
  return key;
}

}  // namespace

Job::Job(Job* parent, size_t index)
    : parent(parent),
      depth(parent != nullptr ? parent->depth + 1 : 0),
      index(index),
      key(keyBelow(parent, index)) {}

// With s.mtx held: pops entries off the top until one can be claimed, and returns it.
// An entry whose job someone else claimed is dropped: its claimer will find it gone.
Job* JobLists::popClaimedLocked(Stack& s) {
  while (!s.entries.empty()) {
    Job* job = s.entries.back();
    s.entries.pop_back();
    s.size.store(s.entries.size(), std::memory_order_relaxed);
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (job->claim()) return job;
  }
  return nullptr;
}

Job* JobLists::popClaimed(Stack& s) {
  if (s.size.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(s.mtx);
  return popClaimedLocked(s);
}

Job* JobLists::take(unsigned slot, unsigned used) {
  if (Job* job = popClaimed(stacks_[slot])) return job;
  used = std::min(used, kSlots);
  // A taker holds one stack's lock at a time: it copies each top's key and lets go.
  // Takers that held the earliest top's lock while they locked the next stack queued
  // up behind one another, and a walk with many helpers was slower than with four.
  // The earliest top may be taken or covered meanwhile: the stack's top then is
  // claimed instead, a job as near as any.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Stack* best = nullptr;
    Job::Key bestKey{};
    for (unsigned i = 0; i < used; ++i) {
      Stack& s = stacks_[i];
      if (i == slot || s.size.load(std::memory_order_relaxed) == 0) continue;
      std::unique_lock<std::mutex> lock(s.mtx, std::defer_lock);
      MyUtil::lockSoon(lock);  // held for a push, a pop or the copy of a key
      if (s.entries.empty()) continue;
      if (best == nullptr || s.entries.back()->key < bestKey) {
        best = &s;
        bestKey = s.entries.back()->key;
      }
    }
    if (best == nullptr) return nullptr;
    std::unique_lock<std::mutex> lock(best->mtx, std::defer_lock);
    MyUtil::lockSoon(lock);
    if (Job* job = popClaimedLocked(*best)) return job;
  }
  return nullptr;
}

void JobLists::remove(Job& job) {
  if (job.list == Job::kNoList) return;
  Stack& s = stacks_[job.list];
  std::lock_guard<std::mutex> lock(s.mtx);
  // Near the top: every job above it on its stack came earlier in pre-order, so was
  // claimed before it, or was pushed a moment ago by a lister of a later directory.
  auto at = std::find(s.entries.rbegin(), s.entries.rend(), &job);
  if (at == s.entries.rend()) return;  // a taker popped it and dropped it
  s.entries.erase(std::next(at).base());
  s.size.store(s.entries.size(), std::memory_order_relaxed);
  queued_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace finder
