#pragma once

// Whether a tree is latency-bound: each request to its file system (an open, a
// listing) costs a round trip long enough that the time of a search is set by how
// many requests it keeps in flight rather than by the CPU. Network file systems
// are; a cold local disk may be too.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace FileSystem {

// Collects the times of the first requests of one walk and, once it has enough,
// settles on a verdict from their median: latency-bound when the median is at or
// above the threshold. A hint (the file system's type says it is remote) lowers the
// samples needed to one, so that a flat directory on a network mount is settled by
// its first open; the verdict is still measured, never taken from the type alone.
//
// Threads: sample() and verdict() from any number of threads at once; reset(),
// setHint() and setThreshold() only while nobody samples (between walks). Lock-free.
class LatencyProbe {
 public:
  // A local file system answers an open or a listing from its caches in a few
  // microseconds; a network round trip takes a hundred or more.
  static constexpr std::chrono::nanoseconds kThreshold = std::chrono::microseconds(100);
  static constexpr int kSamples = 32;
  static constexpr int kHintedSamples = 1;

  enum class Verdict : int { unknown, local, latencyBound };

  // Clears the samples and the verdict for a new walk; keeps the threshold. With a
  // threshold of zero the verdict is latency-bound at once.
  void reset() {
    taken_.store(0, std::memory_order_relaxed);
    written_.store(0, std::memory_order_relaxed);
    verdict_.store(threshold_.count() <= 0 ? Verdict::latencyBound : Verdict::unknown,
                   std::memory_order_relaxed);
    needed_ = kSamples;
  }
  // The file system's type suggests a remote one.
  void setHint(bool remote) { needed_ = remote ? kHintedSamples : kSamples; }
  // For tests and for callers who know better: zero makes every walk latency-bound,
  // from the next reset() on.
  void setThreshold(std::chrono::nanoseconds threshold) { threshold_ = threshold; }

  // Whether more samples are wanted: cheap, so callers ask before they take the time.
  bool wantsSamples() const {
    return verdict_.load(std::memory_order_relaxed) == Verdict::unknown &&
           taken_.load(std::memory_order_relaxed) < needed_;
  }
  // One request took `took`. Samples past the needed count are dropped.
  void sample(std::chrono::nanoseconds took) {
    const int i = taken_.fetch_add(1, std::memory_order_relaxed);
    if (i >= needed_) return;
    samples_[static_cast<size_t>(i)].store(took.count(), std::memory_order_relaxed);
    // The thread that writes the last needed sample settles; acq_rel makes every
    // sample written before its count visible to it.
    if (written_.fetch_add(1, std::memory_order_acq_rel) + 1 != needed_) return;
    std::array<std::int64_t, kSamples> v{};
    for (int k = 0; k < needed_; ++k)
      v[static_cast<size_t>(k)] = samples_[static_cast<size_t>(k)].load(std::memory_order_relaxed);
    auto mid = v.begin() + needed_ / 2;
    std::nth_element(v.begin(), mid, v.begin() + needed_);
    verdict_.store(*mid >= threshold_.count() ? Verdict::latencyBound : Verdict::local,
                   std::memory_order_release);
  }
  Verdict verdict() const { return verdict_.load(std::memory_order_acquire); }
  bool latencyBound() const { return verdict() == Verdict::latencyBound; }

 private:
  std::array<std::atomic<std::int64_t>, kSamples> samples_{};
  std::atomic<int> taken_{0};
  std::atomic<int> written_{0};
  std::atomic<Verdict> verdict_{Verdict::unknown};
  int needed_ = kSamples;
  std::chrono::nanoseconds threshold_ = kThreshold;
};

}  // namespace FileSystem
