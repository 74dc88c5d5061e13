#pragma once

// Taking a mutex that is held only for a moment. Header only; no state of its own.

namespace MyUtil {

// How many times lockSoon tries before it sleeps on the lock.
inline constexpr int kLockSoonTries = 100;

// Takes `lock` (a std::mutex, or a std::unique_lock over one), trying up to
// kLockSoonTries times with a CPU pause between the tries before it sleeps on it: for
// a lock whose holders hold it for a push, a pop or a copy, where sleeping and being
// woken costs far more than the wait. Thread-safety is the lock's own.
template <class Lockable>
void lockSoon(Lockable& lock) {
  for (int i = 0; i < kLockSoonTries; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

}  // namespace MyUtil
