// The counts the searches keep for summaries (SearchCounts in Seeker.h).
#include "seeker/Seeker.h"

#include <cstdint>
#include <thread>

namespace {

constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
constexpr std::uint64_t kUnderWay = std::uint64_t{1} << 40;  // one take or answer under way
constexpr std::uint64_t kUnderWayMask = kClosed - kUnderWay;

}  // namespace

bool SearchCounts::take() noexcept {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  do {
    if ((s & kClosed) != 0) return false;
  } while (!state_.compare_exchange_weak(s, s + kUnderWay + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  taken.fetch_add(1, std::memory_order_relaxed);
  state_.fetch_sub(kUnderWay, std::memory_order_release);
  return true;
}

void SearchCounts::answer(std::atomic<std::uint64_t> SearchCounts::*which) noexcept {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  do {
    if ((s & kClosed) != 0) return;
  } while (!state_.compare_exchange_weak(s, s + kUnderWay - 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  if (which != nullptr) (this->*which).fetch_add(1, std::memory_order_relaxed);
  state_.fetch_sub(kUnderWay, std::memory_order_release);
}

std::uint64_t SearchCounts::close() noexcept {
  std::uint64_t s = state_.fetch_or(kClosed, std::memory_order_acq_rel);
  // A searcher between its two steps is running, not waiting on the system: it
  // gets there soon.
  while ((s & kUnderWayMask) != 0) {
    std::this_thread::yield();
    s = state_.load(std::memory_order_acquire);
  }
  return s & (kUnderWay - 1);
}
