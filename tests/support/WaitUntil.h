#pragma once

// Polling helper for tests that must not hang: turns a wait that never ends into a
// failed expectation. Not a timing check; the default limit is generous.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::seconds kHang{20};

// Polls `done` every millisecond until it holds or `limit` passes; whether it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kHang) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
