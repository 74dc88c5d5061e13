#include "textsearch/RangeSplit.h"

namespace FileSystem {

ScanResult combineRanges(const std::vector<ScanResult>& inOffsetOrder) {
  for (const ScanResult& r : inOffsetOrder)
    if (r.outcome != ScanOutcome::notFound) return r;
  return ScanResult{};
}

RangeSplit::RangeSplit(int fd, off_t sizeAtOpen, off_t rangeSize)
    : fd_(fd),
      size_(sizeAtOpen),
      rangeSize_(rangeSize),
      firstDecided_(sizeAtOpen),
      results_(static_cast<size_t>((sizeAtOpen + rangeSize - 1) / rangeSize)) {}

void RangeSplit::scan(size_t index, TextScanner& scanner) {
  const off_t begin = static_cast<off_t>(index) * rangeSize_;
  const off_t length = size_ - begin < rangeSize_ ? size_ - begin : rangeSize_;
  ScanResult r = scanner.scanRange(fd_, begin, length, size_, &firstDecided_);
  results_[index] = r;
  if (r.outcome == ScanOutcome::notFound) return;
  off_t seen = firstDecided_.load(std::memory_order_relaxed);
  while (begin < seen &&
         !firstDecided_.compare_exchange_weak(seen, begin, std::memory_order_relaxed)) {
  }
}

}  // namespace FileSystem
