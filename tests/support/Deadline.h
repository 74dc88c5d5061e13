#pragma once

// Hang guards for tests. A test that waits for a thread, a process or a condition
// bounds the wait by the one hang limit below, so that a hang becomes a failure
// instead of a test run that never ends. None of this measures speed: the limit is
// generous on purpose and is the same for every test of the suite.
//
// Thread-safety: the functions may be called from any thread; Deadline is a value.

#include <chrono>
#include <functional>
#include <string>

namespace swarmtest {

// How long any wait in a test may take before it counts as a hang.
inline constexpr std::chrono::seconds kHangLimit{120};

// The moment the hang limit passes, counted from construction.
class Deadline {
 public:
  Deadline() : when_(std::chrono::steady_clock::now() + kHangLimit) {}

  std::chrono::steady_clock::time_point when() const { return when_; }
  bool passed() const { return std::chrono::steady_clock::now() >= when_; }
  // What is left, zero once the deadline has passed.
  std::chrono::milliseconds left() const;

 private:
  std::chrono::steady_clock::time_point when_;
};

// Polls `done` every millisecond until it holds or the hang limit passes; whether
// it held. For conditions nobody signals (an atomic flag set by another thread).
bool waitUntil(const std::function<bool()>& done);

// Runs `work` on a thread of its own and waits for it at most the hang limit. When
// it ends in time, an exception it threw is rethrown here and the answer is true.
// When it does not, "HANG: <label> ..." goes to standard error; then `release`, if
// given, is called to unblock the work, and after a second wait the answer is
// false. Work that still does not end ends the program with exit code 3 at once: a
// hung thread cannot be stopped and may still use the caller's objects.
bool finishWithin(const std::string& label, const std::function<void()>& work,
                  const std::function<void()>& release = {});

}  // namespace swarmtest
