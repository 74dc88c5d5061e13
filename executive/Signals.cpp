#include "executive/Signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace Signals {

namespace {

// How long the main thread has to act on a signal before the watch ends the
// process itself.
constexpr std::chrono::milliseconds kGrace{500};

}  // namespace

Watch& Watch::start() {
  static Watch* watch = [] {
    auto* w = new Watch();  // lives until the process ends: the thread keeps using it
    sigemptyset(&w->set_);
    sigaddset(&w->set_, SIGINT);
    sigaddset(&w->set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &w->set_, nullptr);
    try {
      w->thread_ = std::thread([w] { w->run(); });
    } catch (const std::exception&) {  // no thread (std::system_error) or no memory
      // No thread to take them: the signals keep their default action, which ends
      // the process by the signal all the same (without erasing the progress line).
      pthread_sigmask(SIG_UNBLOCK, &w->set_, nullptr);
    }
    return w;
  }();
  return *watch;
}

void Watch::setStop(void (*stop)(void*), void* arg) {
  std::unique_lock<std::mutex> lock(stopLock_);
  stop_ = stop;
  arg_ = arg;
  if (!stopping_) return;
  if (stopWaitHook_ != nullptr) stopWaitHook_(stopWaitHookArg_);
  stopCalled_.wait(lock, [this] { return !stopping_; });
}

void Watch::finish() {
  if (!thread_.joinable()) return;
  finishing_.store(true, std::memory_order_release);
  // To the watching thread alone: its sigwait takes it and it sees it is to end.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void Watch::callStop() {
  void (*stop)(void*) = nullptr;
  void* arg = nullptr;
  {
    std::lock_guard<std::mutex> lock(stopLock_);
    stop = stop_;
    arg = arg_;
    stopping_ = stop != nullptr;
  }
  if (stop == nullptr) return;
  // Called unlocked, so that a stop may take as long as it needs; setStop waits
  // for it instead.
  stop(arg);
  {
    std::lock_guard<std::mutex> lock(stopLock_);
    stopping_ = false;
  }
  stopCalled_.notify_all();
}

void Watch::run() {
  int sig = 0;
  while (sigwait(&set_, &sig) != 0) {
  }
  if (finishing_.load(std::memory_order_acquire)) return;
  caught_.store(sig, std::memory_order_release);
  callStop();
  // The main thread dies by the signal once it sees it; if it cannot (it is blocked
  // in a write to a reader that does not read), a second signal or the grace ends it.
  sigset_t pending = set_;
  const timespec grace{0, std::chrono::nanoseconds(kGrace).count()};
  int again = sigtimedwait(&pending, nullptr, &grace);
  // finish()'s own wake-up is not a second signal.
  dieBy(again > 0 && !finishing_.load(std::memory_order_acquire) ? again : sig);
}

void Watch::dieBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // Not reached for SIGINT and SIGTERM; should the signal be ignored by the system
  // after all, end with the shells' code for a death by it.
  _exit(128 + sig);
}

}  // namespace Signals
