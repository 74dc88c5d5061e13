#pragma once

// When a file's stamp may be trusted: the file system kinds, the gap a stamp's times
// must keep from the moment it is taken, and the checked conversions that make a stamp.
// Pure functions of their arguments, for any thread. Internal to the index; not
// installed.

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "index/Index.h"
#include "index/Record.h"

namespace swarmindex {

inline constexpr std::int64_t kFineGapNs = 20'000'000;
inline constexpr std::int64_t kCoarseGapNs = 2'000'000'000;
inline constexpr std::int64_t kNetworkGapNs = 3600'000'000'000;
// What the writeback wait adds to the kernel's own expiry and interval.
inline constexpr std::int64_t kSettleSlackNs = 10'000'000'000;
// A step of the wall clock back by at most this much is taken for the jitter of reading
// two clocks: it stays well inside the finest gap (with a tick of the kernel's coarse
// clock on top), so no write after it can take a recorded time again.
inline constexpr std::int64_t kClockSlackNs = 10'000'000;

// The time `sec` s and `nsec` ns after the epoch in ns; false when it does not fit in
// 64 bits (before 1677 or past 2262): such a file is never trusted.
bool nanosOf(std::int64_t sec, std::int64_t nsec, std::int64_t& out);

// The stamp of a stat or statx answer; false when a time does not fit (see nanosOf).
bool stampFrom(const struct stat& st, Stamp& out);
bool stampFrom(const struct statx& sx, Stamp& out);

// The kind of a file system by its type as statfs(2) gives it.
FsKind kindOfType(unsigned long type);

// How long a page dirtied through a shared mapping may stay dirty, its stores not
// moving the file's times: the kernel's writeback expiry plus its interval (both in
// centiseconds, as /proc/sys/vm gives them) plus kSettleSlackNs. None when periodic
// writeback is off (an interval of 0) or a value is negative: nothing waits it out.
std::optional<std::int64_t> settleOf(std::int64_t expireCs, std::int64_t intervalCs);
// The same from /proc/sys/vm; none when it cannot be read.
std::optional<std::int64_t> systemSettle();

// How much older than the moment before the first stamp a stamp's mtime and ctime must
// be on a file system of `kind` for the file to be recorded; none: never. `settle` is
// what settleOf gives, for the kinds whose dirty pages the recorder cannot write back
// before it reads. A stamp whose times both have no nanoseconds comes from a file
// system that keeps whole seconds (ext4 with 128-byte inodes, overlay above one),
// whatever its type says.
std::optional<std::int64_t> gapFor(FsKind kind, std::int64_t mtimeNs, std::int64_t ctimeNs,
                                   std::optional<std::int64_t> settle);

// Whether the store's records may be kept, given the largest offset of the wall clock
// from the boot clock (CLOCK_REALTIME minus CLOCK_BOOTTIME) of the runs that recorded
// them and the offset now: false once the wall clock went back past the jitter, when a
// write could take a time that a record holds.
bool recordsOutliveClock(std::int64_t recordedOffsetNs, std::int64_t nowOffsetNs);

}  // namespace swarmindex
