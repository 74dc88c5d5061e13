#include "sifter/JobLists.h"

#include <algorithm>

namespace finder {

// The parent's key, then `index` in a prefix-free encoding that keeps the order of
// the numbers: keys compared byte by byte order jobs as the pre-order does.
void Job::setKey(const std::string& parentKey, size_t index) {
  key.reserve(parentKey.size() + 2);
  key = parentKey;
  if (index < 0x80) {
    key.push_back(static_cast<char>(index));
  } else if (index < 0x4000) {
    key.push_back(static_cast<char>(0x80 | (index >> 8)));
    key.push_back(static_cast<char>(index & 0xff));
  } else {
    key.push_back(static_cast<char>(0xc0));
    for (int shift = 56; shift >= 0; shift -= 8)
      key.push_back(static_cast<char>((index >> shift) & 0xff));
  }
}

// With s.mtx free: pops entries off the top until one can be claimed, and returns it.
// An entry whose job someone else claimed is dropped: its claimer will find it gone.
Job* JobLists::popClaimed(Stack& s) {
  if (s.size.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(s.mtx);
  while (!s.entries.empty()) {
    Job* job = s.entries.back();
    s.entries.pop_back();
    s.size.store(s.entries.size(), std::memory_order_relaxed);
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (job->claim()) return job;
  }
  return nullptr;
}

Job* JobLists::take(unsigned slot, unsigned used) {
  if (Job* job = popClaimed(stacks_[slot])) return job;
  // The best top's key, copied: its job may be taken once its stack is unlocked.
  thread_local std::string bestKey;
  used = std::min(used, kSlots);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int best = -1;
    for (unsigned i = 0; i < used; ++i) {
      Stack& s = stacks_[i];
      if (i == slot || s.size.load(std::memory_order_relaxed) == 0) continue;
      std::lock_guard<std::mutex> lock(s.mtx);
      if (s.entries.empty()) continue;
      const std::string& key = s.entries.back()->key;
      if (best < 0 || key < bestKey) {
        bestKey.assign(key);
        best = static_cast<int>(i);
      }
    }
    if (best < 0) return nullptr;
    if (Job* job = popClaimed(stacks_[best])) return job;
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
