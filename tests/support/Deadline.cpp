/*
 * Bounds waits by the shared hang limit, either by polling a condition on the calling thread or by
 * running work on a second thread. There, a promise carries the end of the work, or its exception,
 * back through a future on which the caller can wait with a timeout.
 */
#include "tests/support/Deadline.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

namespace swarmtest {

namespace {

constexpr int kHangExitCode = 3;

void reportHang(const std::string& label, const char* what) {
  std::fprintf(stderr, "HANG: %s did not end within %lld s%s\n", label.c_str(),
               static_cast<long long>(kHangLimit.count()), what);
  std::fflush(stderr);
}

}  // namespace

std::chrono::milliseconds Deadline::left() const {
  // The cast drops fractions: with 0.9 ms to go this gives 0 although passed() is still false.
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
      when_ - std::chrono::steady_clock::now());
  return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
}

bool waitUntil(const std::function<bool()>& done) {
  const Deadline deadline;
  while (!done()) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool finishWithin(const std::string& label, const std::function<void()>& work,
                  const std::function<void()>& release) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread runner([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  bool inTime = ended.wait_for(kHangLimit) == std::future_status::ready;
  if (!inTime) {
    if (!release) {
      reportHang(label, "");
      std::_Exit(kHangExitCode);
    }
    reportHang(label, "; releasing it");
    release();
    if (ended.wait_for(kHangLimit) != std::future_status::ready) {
      reportHang(label, " after its release");
      std::_Exit(kHangExitCode);
    }
  }
  // Joining comes before get because get may rethrow, and destroying a thread that is still
  // joinable would terminate the program.
  runner.join();
  ended.get();
  return inTime;
}

}  // namespace swarmtest
