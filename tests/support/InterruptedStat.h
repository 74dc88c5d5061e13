#pragma once

// A stand-in for the file system layer's fstatat seam (filesystem/internal/Posix.h)
// that a signal interrupts: for the life of the object every other lookup, the
// first included, fails with EINTR and the others are the system's fstatat. A caller
// that does not retry an interrupted lookup sees a failure. Header only: a test that
// uses it links the layer.
//
// Thread-safety: make and destroy it while no lookup runs; the lookups themselves may
// run on any thread.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "filesystem/internal/Posix.h"

namespace swarmtest {

class InterruptedStat {
 public:
  InterruptedStat() {
    calls().store(0);
    FileSystem::posix::setFstatatForTesting(&lookup);
  }
  ~InterruptedStat() { FileSystem::posix::setFstatatForTesting(nullptr); }
  InterruptedStat(const InterruptedStat&) = delete;
  InterruptedStat& operator=(const InterruptedStat&) = delete;

  // The lookups that failed with EINTR so far.
  int interrupted() const { return (calls().load() + 1) / 2; }

 private:
  static std::atomic<int>& calls() {
    static std::atomic<int> n{0};
    return n;
  }
  static int lookup(int dirFd, const char* name, struct stat* st, int flags) {
    if (calls().fetch_add(1) % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::fstatat(dirFd, name, st, flags);
  }
};

}  // namespace swarmtest
