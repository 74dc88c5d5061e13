#include "filesystem/LatencyProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using FileSystem::LatencyProbe;
using Verdict = LatencyProbe::Verdict;
using std::chrono::microseconds;

// The verdict is the median's, taken once the needed samples are in: a few slow
// requests on a fast tree (a cold directory, a busy moment) do not make it
// latency-bound, and a hint settles on the first sample.
TEST(LatencyProbeTest, SettlesOnTheMedianOfTheFirstSamples) {
  struct Case {
    const char* what;
    bool hint;
    int fast;  // samples of 5 us, given first
    int slow;  // samples of 400 us
    Verdict verdict;
  };
  const int n = LatencyProbe::kSamples;
  const Case cases[] = {
      {"all fast", false, n, 0, Verdict::local},
      {"all slow", false, 0, n, Verdict::latencyBound},
      {"a slow minority", false, n / 2 + 1, n / 2 - 1, Verdict::local},
      {"a slow majority", false, n / 2 - 1, n / 2 + 1, Verdict::latencyBound},
      {"too few samples", false, 0, n - 1, Verdict::unknown},
      {"hinted, one slow", true, 0, 1, Verdict::latencyBound},
      {"hinted, one fast", true, 1, 0, Verdict::local},
      {"samples after the verdict", false, n, n, Verdict::local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LatencyProbe probe;
    probe.reset();
    probe.setHint(c.hint);
    for (int i = 0; i < c.fast; ++i) probe.sample(microseconds(5));
    for (int i = 0; i < c.slow; ++i) probe.sample(microseconds(400));
    EXPECT_EQ(probe.verdict(), c.verdict);
    EXPECT_EQ(probe.wantsSamples(), c.verdict == Verdict::unknown);
  }
}

// Samples from many threads at once settle as those of one thread do.
TEST(LatencyProbeTest, SamplesFromManyThreadsSettle) {
  LatencyProbe probe;
  probe.reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < LatencyProbe::kSamples; ++i) probe.sample(microseconds(300));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(probe.verdict(), Verdict::latencyBound);
}

// A threshold of zero takes every tree as latency-bound before any sample, for
// trees with fewer directories than the samples needed too.
TEST(LatencyProbeTest, ZeroThresholdMakesEveryTreeLatencyBound) {
  LatencyProbe probe;
  probe.setThreshold(std::chrono::nanoseconds(0));
  probe.reset();
  EXPECT_TRUE(probe.latencyBound());
  EXPECT_FALSE(probe.wantsSamples());
}

}  // namespace
