#pragma once

// The directories of one walk that wait to be listed, kept on one stack per thread
// slot so that listers mostly touch their own. Internal to the finder; not installed.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace finder {

// A directory's way through a walk: waiting, taken by one lister, listed.
enum : int { kPending = 0, kClaimed = 1, kListed = 2 };

// What the job lists know of a directory; the walk's nodes derive from it. The lists
// never own a job: the walk keeps each one alive for as long as an entry of the lists
// may point at it (see JobLists), and its parent until it is made.
struct Job {
  static constexpr unsigned kNoList = ~0u;
  static constexpr size_t kKeyLevels = 16;
  // The job's place in pre-order as far as it can be copied: one plus its index at each
  // of its first levels below the start (capped), zeros past its depth. Keys compare
  // as the jobs do, except that jobs alike in all of those levels compare equal.
  using Key = std::array<std::uint16_t, kKeyLevels>;

  // The start directory (no parent), or subdirectory number `index` of `parent`.
  Job(Job* parent, size_t index);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Whether the caller took the job from kPending to kClaimed: exactly one caller does.
  bool claim() {
    int expected = kPending;
    return state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
  }

  // Where the job sits in the tree; fixed from construction.
  Job* const parent;  // null for the start
  const size_t depth;  // 0 for the start
  const size_t index;  // among its parent's subdirectories
  const Key key;

  std::atomic<int> state{kPending};
  // The stack its entry was pushed on; written under that stack's lock before the
  // entry is published, kNoList while it has none.
  unsigned list = kNoList;
};

// A stack per slot; the top of each is its earliest job in pre-order, because a thread
// pushes a directory's subdirectories only onto its own stack and takes from another
// only when its own is empty. Whoever claims a job takes its entry off: take() pops
// what it claims, and a caller that claims a job directly calls remove() at once. So
// an entry exists only for a job that is pending or was claimed a moment ago, and the
// walk frees a job only after it was claimed and its entry gone.
//
// Every operation may be called from any number of threads at once.
class JobLists {
 public:
  static constexpr unsigned kSlots = 64;

  // Pushes the jobs of `jobs` (a range of pointers, in pre-order) onto the stack of
  // `slot`, the first on top. Throws std::bad_alloc with nothing pushed.
  template <typename Range>
  void push(unsigned slot, const Range& jobs) {
    Stack& s = stacks_[slot];
    {
      std::lock_guard<std::mutex> lock(s.mtx);
      s.entries.reserve(s.entries.size() + jobs.size());
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        Job* job = &**it;
        job->list = slot;
        s.entries.push_back(job);
      }
      s.size.store(s.entries.size(), std::memory_order_relaxed);
    }
    queued_.fetch_add(static_cast<long>(jobs.size()), std::memory_order_relaxed);
  }

  // Claims a pending job for `slot`: its own stack's top first, otherwise the top
  // that comes first in pre-order (as their keys tell) among the `used` lowest
  // stacks. Null when there is none. Throws std::bad_alloc with nothing claimed.
  Job* take(unsigned slot, unsigned used);

  // Takes the entry of `job` off its stack, when it still has one, after the caller
  // claimed the job directly.
  void remove(Job& job);

  // Entries on the stacks; a hint read without a lock.
  long queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Stack {
    std::mutex mtx;
    std::vector<Job*> entries;
    std::atomic<size_t> size{0};  // entries.size(), written under mtx
  };

  Job* popClaimed(Stack& s);
  Job* popClaimedLocked(Stack& s);

  Stack stacks_[kSlots];
  std::atomic<long> queued_{0};
};

}  // namespace finder
