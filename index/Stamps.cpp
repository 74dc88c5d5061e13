/*
 * Takes file stamps, through statx for network file systems and plain stat otherwise, and
 * remembers each device's file system kind in a map guarded by a lock.
 */
#include "index/Stamps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "filesystem/FileReads.h"
#include "index/Trust.h"

namespace swarmindex {

namespace posix = FileSystem::posix;

bool takeStamp(int dirFd, const char* name, bool network, Stamp& out) {
  const bool self = name[0] == '\0';
  if (network) {
    struct statx sx {};
    // An empty name refers to dirFd itself only with AT_EMPTY_PATH; without it statx fails with
    // ENOENT.
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | (self ? AT_EMPTY_PATH : 0);
    if (posix::retryOnEintr([&] { return ::statx(dirFd, name, flags, STATX_BASIC_STATS, &sx); }) !=
        0)
      return false;
    return stampFrom(sx, out);
  }
  struct stat st {};
  if ((self ? posix::statOpen(dirFd, st) : posix::statAtNoFollow(dirFd, name, st)) != 0)
    return false;
  return stampFrom(st, out);
}

std::int64_t systemNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

FsKind FsKinds::of(std::uint64_t dev, int fd, const std::function<FsKind(int fd)>& probe) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = kinds_.find(dev);
    if (it != kinds_.end()) return it->second;
  }
  // Probed with the lock released, so a slow probe holds up no other thread. Two threads may both
  // probe a new device; emplace then keeps the first answer.
  const FsKind k = probe ? probe(fd) : fileSystemKindOf(fd);
  std::lock_guard<std::mutex> lock(lock_);
  kinds_.emplace(dev, k);
  return k;
}

}  // namespace swarmindex
