#pragma once

// Interrupts of the search program: SIGINT and SIGTERM are taken by one thread of
// their own (sigwait), never by a handler, so that no other thread is interrupted in
// the middle of its work. On the first signal the watch records it and calls the
// stop it was given; the main thread, which polls caught(), then cleans up and dies
// by the signal (dieBy), so that a shell sees a death by that signal. Should the main
// thread not get to it (blocked in a write), the watch dies by the signal itself a
// moment later, as it does on a second signal. finish() ends the thread at the
// program's end.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace Signals {

class Watch {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started
  // after it, then starts the watching thread. Call before any other thread starts.
  // The watch lives until the process ends. When no thread can start, the signals
  // keep their default action (caught() then stays 0).
  static Watch& start();

  // The signal taken, 0 while none.
  int caught() const { return caught_.load(std::memory_order_acquire); }
  // What the first signal calls on the watching thread (replacing what was set
  // before): a function that stops the search; nullptr for nothing. Returns only
  // once a call of the stop set before, if one has begun, has returned: after
  // setStop(nullptr, nullptr) what the old stop used may be destroyed. Any thread
  // but the watching one (a stop must not call it).
  void setStop(void (*stop)(void*), void* arg);

  // For tests: called by setStop, with `arg`, when it finds a stop call under way,
  // just before it waits for that call to return. nullptr (the default) for none.
  // Set before any signal may come.
  void setStopWaitHookForTest(void (*hook)(void*), void* arg) {
    stopWaitHook_ = hook;
    stopWaitHookArg_ = arg;
  }

  // Ends the watching thread and waits for it (from the thread that started it, once
  // no stop may be asked any more): no thread of the watch is left when the process
  // exits. A signal that comes after this keeps being blocked.
  void finish();

  // Restores the default action of `sig`, unblocks it in the calling thread and
  // raises it: the process ends by the signal.
  [[noreturn]] static void dieBy(int sig);

 private:
  Watch() = default;
  void run();
  // Calls the stop set, if any, and tells setStop when it has returned.
  void callStop();

  std::atomic<int> caught_{0};
  std::atomic<bool> finishing_{false};  // finish() woke the thread: it only ends
  std::thread thread_;                  // joinable until finish()
  // The stop and whether the watching thread is calling it, guarded by stopLock_;
  // stopCalled_ is told when a call returns.
  std::mutex stopLock_;
  std::condition_variable stopCalled_;
  void (*stop_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool stopping_ = false;
  void (*stopWaitHook_)(void*) = nullptr;
  void* stopWaitHookArg_ = nullptr;
  sigset_t set_{};
};

}  // namespace Signals
