#pragma once

// Taking a file's stamp as the index trusts it (see the rule at the head of Index.cpp),
// and knowing each device's file system kind once. The functions keep no state and
// may be called from any thread; an FsKinds is shared by every thread of one index
// (its own lock). Internal to the index; not installed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "index/Index.h"
#include "index/Record.h"

namespace swarmindex {

// Larger files are split into ranges by the search, so never read whole: not recorded.
inline constexpr std::uint64_t kLargestFile = 16 * 1024 * 1024;

// The stamp of `name` in the directory `dirFd` (or of `dirFd` itself for an empty
// name), not following a link; false when it cannot be had or its times do not fit.
// `network`: taken with AT_STATX_FORCE_SYNC, as an open would revalidate.
bool takeStamp(int dirFd, const char* name, bool network, Stamp& out);

// Whether records on a file system of `kind` are never trusted, whatever their stamps.
inline bool neverTrusted(FsKind kind) { return kind == FsKind::unkept || kind == FsKind::memory; }

// The wall clock now in ns since the epoch (CLOCK_REALTIME).
std::int64_t systemNow();

// The file system kind of each device met, probed once a device. Any thread.
class FsKinds {
 public:
  // The kind of device `dev`, probed through `fd` (a descriptor on it) with `probe`
  // (empty: fileSystemKindOf) the first time the device is met.
  FsKind of(std::uint64_t dev, int fd, const std::function<FsKind(int fd)>& probe);

 private:
  std::mutex lock_;
  std::unordered_map<std::uint64_t, FsKind> kinds_;  // by device; under lock_
};

}  // namespace swarmindex
