#pragma once

// One large file scanned as byte ranges by several threads at once, and the outcome
// of the whole file from theirs, the same as a scan from the start to the end gives.
// A text holding no newline lies within one line, so a file holds it exactly when
// some range, read with the text's length - 1 bytes past its end, does: the ranges
// are independent.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "interfaces/Export.h"
#include "textsearch/TextScanner.h"

namespace FileSystem {

// Which files are split, and into ranges of what size.
struct RangeSettings {
  static constexpr off_t kDefaultThreshold = off_t{16} << 20;
  static constexpr off_t kDefaultRangeSize = off_t{8} << 20;

  off_t threshold = kDefaultThreshold;  // a regular file larger than this is split
  off_t rangeSize = kDefaultRangeSize;  // bytes of every range but the last

  // Whether a regular file of `size` bytes at open is split.
  bool splits(off_t size) const { return rangeSize > 0 && size > threshold && size > 0; }
};

// The outcome of a whole file from those of its ranges, given in offset order: the
// first range that did not end notFound decides it (found; readError, for a read that
// failed before any range that holds the text; stopped, for a range called off before
// any such); notFound when none did. A stop does not hide a match already found: when
// the deciding range was stopped and a later one found the text, the file is found.
// The rule RangeSplit::outcome follows.
SWARM_EXPORT ScanResult combineRanges(const std::vector<ScanResult>& inOffsetOrder);

// The ranged scan of one regular file: ranges of `rangeSize` bytes from offset 0 up
// to the size seen at open (the last one shorter), each scanned once, by any thread,
// with that thread's own scanner, through positioned reads on one descriptor. A range
// that settles the outcome (found, readError, stopped) stops the ranges after it, by
// offset, between their blocks; the ranges before it still run, since one of them may
// settle it first. Any size up to the largest off_t splits without overflow, and the
// split keeps only the settling outcome, not one per range.
//
// Ownership: the descriptor is borrowed; its owner keeps it open until every scan()
// has returned. Thread-safety: scan() may run on any number of threads at once, each
// index once; outcome() only after every scan() has returned and those returns are
// ordered before the call (by whatever handed the ranges out and waited for them).
class SWARM_EXPORT RangeSplit {
 public:
  // `sizeAtOpen` > 0 and `rangeSize` > 0.
  RangeSplit(int fd, off_t sizeAtOpen, off_t rangeSize);
  RangeSplit(const RangeSplit&) = delete;
  RangeSplit& operator=(const RangeSplit&) = delete;

  // The number of ranges: the size divided by the range size, rounded up.
  size_t count() const { return count_; }
  // Scans range `index` (< count()) with `scanner` and records its outcome.
  void scan(size_t index, TextScanner& scanner);
  // The outcome of the whole file: that of the first range, by offset, that settled
  // it (found instead of stopped when any range found the text); notFound when none
  // did.
  ScanResult outcome() const;
  // Whether a range has settled the outcome already, so that the ranges after it
  // need no scan. Any thread.
  bool settled() const { return firstDecided_.load(std::memory_order_relaxed) < size_; }
  // For a query that collects every text (see MultiSearch::collects): the texts found
  // by the ranges together, increasing. After every scan(), as outcome().
  std::vector<std::uint32_t> foundTexts() const;

 private:
  const int fd_;
  const off_t size_;
  const off_t rangeSize_;
  const size_t count_;
  // The lowest offset of a range that settled the outcome; the size when none has.
  // Written under mtx_; read between blocks without it.
  std::atomic<off_t> firstDecided_;
  mutable std::mutex mtx_;
  ScanResult decided_;     // the outcome of the range at firstDecided_; under mtx_
  bool foundAny_ = false;  // whether any range found the text; under mtx_
  // A query's texts found by any range, by index, and the query; under mtx_.
  std::vector<char> texts_;
  std::vector<std::uint32_t> textsLocked() const;
  const MultiSearch* multi_ = nullptr;
};

}  // namespace FileSystem
