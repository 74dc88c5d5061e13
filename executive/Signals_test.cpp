#include "executive/Signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tests/support/Deadline.h"

namespace {

// A stop that stays under way until it is released, and tells when it has begun and
// when it has returned. Shared by the watching thread and the test's thread.
struct HeldStop {
  std::atomic<bool> begun{false};
  std::atomic<bool> released{false};
  std::atomic<bool> returned{false};

  static void call(void* self) {
    auto* h = static_cast<HeldStop*>(self);
    h->begun.store(true);
    swarmtest::waitUntil([h] { return h->released.load(); });
    h->returned.store(true);
  }
  static void release(void* self) { static_cast<HeldStop*>(self)->released.store(true); }
};

// Ends a death test's child with a line that says what went wrong.
[[noreturn]] void failChild(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::_Exit(1);
}

// Run in the child of a death test, where the watch is started afresh: a signal
// calls the held stop; setStop(nullptr) while it is under way releases it through
// the hook and must not return before it has. Then the child dies by the signal,
// as the program does.
void clearTheStopWhileItRuns() {
  Signals::Watch& watch = Signals::Watch::start();
  static HeldStop held;
  watch.setStopWaitHookForTest(&HeldStop::release, &held);
  watch.setStop(&HeldStop::call, &held);
  ::kill(::getpid(), SIGINT);
  if (!swarmtest::waitUntil([] { return held.begun.load(); })) failChild("no stop was called");
  watch.setStop(nullptr, nullptr);
  if (!held.returned.load()) failChild("setStop returned while the stop was still under way");
  Signals::Watch::dieBy(watch.caught());
}

// What the program relies on to delete what the stop uses: once setStop(nullptr)
// returns, no stop call is left running.
TEST(SignalsWatch, ClearingTheStopWaitsForACallUnderWay) {
  EXPECT_EXIT(clearTheStopWhileItRuns(), ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
