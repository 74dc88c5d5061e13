/*
 * Turns file times into 64-bit nanosecond stamps and works out how old those times must be for a
 * given file system. A descriptor's statfs type is mapped to an FsKind, and the kernel's writeback
 * settings to a settle time; gapFor() combines the two with the stamp's own times. Failures travel
 * as false or an empty optional, which stands for "do not record" rather than for a gap of zero.
 * recordsOutliveClock() is a separate check on clock offsets.
 */
#include "index/Trust.h"

#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "filesystem/RemoteFileSystem.h"

namespace swarmindex {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// One number from a /proc/sys file; none when it cannot be read.
std::optional<std::int64_t> readNumber(const char* path) {
  // The "e" opens the file close-on-exec, so a program started meanwhile by another thread does
  // not inherit it.
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  long long v = 0;
  const bool ok = std::fscanf(f, "%lld", &v) == 1;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

bool nanosOf(std::int64_t sec, std::int64_t nsec, std::int64_t& out) {
  // The nanoseconds count forward even before the epoch: -1 s and 500,000,000 ns make
  // -500,000,000. `out` is written on success alone.
  if (nsec < 0 || nsec >= kNsPerSecond) return false;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(sec, kNsPerSecond, &ns) || __builtin_add_overflow(ns, nsec, &ns))
    return false;
  out = ns;
  return true;
}

bool stampFrom(const struct stat& st, Stamp& out) {
  // Filled aside and copied at the end, so a time that does not fit leaves the caller's stamp
  // untouched.
  Stamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mode = st.st_mode;
  if (!nanosOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, s.mtimeNs) ||
      !nanosOf(st.st_ctim.tv_sec, st.st_ctim.tv_nsec, s.ctimeNs))
    return false;
  out = s;
  return true;
}

bool stampFrom(const struct statx& sx, Stamp& out) {
  Stamp s;
  // statx gives the device in two halves; makedev() joins them into the form st_dev has, so both
  // overloads give one file the same dev.
  s.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.ino = sx.stx_ino;
  s.size = sx.stx_size;
  s.mode = sx.stx_mode;
  if (!nanosOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec, s.mtimeNs) ||
      !nanosOf(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, s.ctimeNs))
    return false;
  out = s;
  return true;
}

FsKind kindOfType(unsigned long type) {
  // Asked before the switch, so a type that counts as remote is network whatever the cases below
  // say.
  if (FileSystem::isRemoteType(type)) return FsKind::network;
  switch (type) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
      return FsKind::fine;
    case 0x794C7630:  // overlay
      return FsKind::layered;
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return FsKind::memory;
    case 0x4D44:      // vfat, msdos: the change time read back is a stored time
    case 0x2011BAB0:  // exfat: the same
    case 0x5346544E:  // ntfs: times any program of the other system may set
    case 0x7366746E:  // ntfs3
    case 0x786F4256:  // vboxsf: the host's times
    case 0xBACBACBC:  // vmhgfs: the host's times
      return FsKind::unkept;
    default:
      // An unlisted type, like a failed fstatfs(), falls to coarse, for which gapFor() demands a
      // settle time.
      return FsKind::coarse;
  }
}

FsKind fileSystemKindOf(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return FsKind::coarse;
  return kindOfType(static_cast<unsigned long>(fs.f_type));
}

std::optional<std::int64_t> settleOf(std::int64_t expireCs, std::int64_t intervalCs) {
  constexpr std::int64_t kNsPerCs = 10'000'000;
  // Beyond a day the value means nothing to us but "not soon": capped, so that the
  // sum cannot overflow.
  constexpr std::int64_t kLongestCs = 24 * 3600 * 100;
  if (expireCs < 0 || intervalCs <= 0) return std::nullopt;
  // With 3000 and 500 centiseconds this is 35 s plus the 10 s slack, 45 s. An expiry of 0 is
  // accepted, an interval of 0 is not.
  return (std::min(expireCs, kLongestCs) + std::min(intervalCs, kLongestCs)) * kNsPerCs +
         kSettleSlackNs;
}

std::optional<std::int64_t> systemSettle() {
  const auto expire = readNumber("/proc/sys/vm/dirty_expire_centisecs");
  const auto interval = readNumber("/proc/sys/vm/dirty_writeback_centisecs");
  if (!expire || !interval) return std::nullopt;
  return settleOf(*expire, *interval);
}

std::optional<std::int64_t> gapFor(FsKind kind, std::int64_t mtimeNs, std::int64_t ctimeNs,
                                   std::optional<std::int64_t> settle) {
  // A fine-grained time may land on a whole second by chance; the file then just waits the longer
  // gap.
  const bool wholeSeconds = mtimeNs % kNsPerSecond == 0 && ctimeNs % kNsPerSecond == 0;
  const std::int64_t own = wholeSeconds ? kCoarseGapNs : kFineGapNs;
  switch (kind) {
    case FsKind::fine:
      return own;
    case FsKind::coarse:
      if (!settle) return std::nullopt;
      // The longer wait governs: a settle of 45 s outweighs the 2 s gap here, while on a network
      // the hour outweighs it.
      return std::max(kCoarseGapNs, *settle);
    case FsKind::layered:
      if (!settle) return std::nullopt;
      return std::max(own, *settle);
    case FsKind::network:
      if (!settle) return std::nullopt;
      return std::max(kNetworkGapNs, *settle);
    case FsKind::unkept:
    case FsKind::memory:
      return std::nullopt;
  }
  return std::nullopt;
}

bool recordsOutliveClock(std::int64_t recordedOffsetNs, std::int64_t nowOffsetNs) {
  // Adding the slack would overflow here, and no recorded offset could exceed the true sum, so the
  // answer is already yes.
  if (nowOffsetNs > std::numeric_limits<std::int64_t>::max() - kClockSlackNs) return true;
  // A clock 8 ms behind the recorded offset passes and one 15 ms behind does not; a step forward
  // passes whatever its size.
  return recordedOffsetNs <= nowOffsetNs + kClockSlackNs;
}

}  // namespace swarmindex
