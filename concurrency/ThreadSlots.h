#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace concurrency {

// Hands each thread that asks one owner (a walk, a job board, a descriptor gate) a
// slot number of its own among `count`, so that per-thread state can live in an array
// indexed by it instead of behind a lock. A thread keeps its slot for as long as it
// asks the same owner, also while it asks other owners in between (each thread
// remembers its slots of the last kRemembered owners it asked); past `count` threads,
// slots are shared round-robin. Slots below `first` are never handed out: they are the
// owner's to give (for example slot 0 to the thread that started a walk).
//
// mine() may be called from any number of threads at once. Owners are told apart by
// a number drawn from a process-wide counter, never reused, so an owner at the
// address of a destroyed one is a new owner.
class ThreadSlots {
 public:
  static constexpr unsigned kRemembered = 8;

  explicit ThreadSlots(unsigned count, unsigned first = 0)
      : id_(nextId().fetch_add(1, std::memory_order_relaxed) + 1), count_(count), first_(first) {}
  ThreadSlots(const ThreadSlots&) = delete;
  ThreadSlots& operator=(const ThreadSlots&) = delete;

  // The calling thread's slot, in [first, count).
  unsigned mine() {
    Memory& m = memory();
    for (unsigned i = 0; i < kRemembered; ++i) {
      if (m[i].first == id_) {
        // Most recent first: a thread that alternates between two owners finds each
        // at once.
        if (i != 0) std::swap(m[0], m[i]);
        return m[0].second;
      }
    }
    const unsigned n = handedOut_.fetch_add(1, std::memory_order_relaxed);
    const unsigned slot = first_ + n % (count_ - first_);
    for (unsigned i = kRemembered - 1; i > 0; --i) m[i] = m[i - 1];
    m[0] = {id_, slot};
    return slot;
  }

  // How many slots may be in use: every slot below it has been handed out or
  // reserved, none above it has. Read without a lock; it only grows.
  unsigned used() const {
    const unsigned n = handedOut_.load(std::memory_order_relaxed) + first_;
    return n < count_ ? n : count_;
  }

  unsigned count() const { return count_; }

 private:
  using Memory = std::array<std::pair<std::uint64_t, unsigned>, kRemembered>;
  static Memory& memory() {
    thread_local Memory m{};  // id 0 is no owner's
    return m;
  }
  static std::atomic<std::uint64_t>& nextId() {
    static std::atomic<std::uint64_t> n{0};
    return n;
  }

  const std::uint64_t id_;
  const unsigned count_;
  const unsigned first_;
  std::atomic<unsigned> handedOut_{0};
};

}  // namespace concurrency
