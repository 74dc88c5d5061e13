/*
 * Merges the results of byte ranges, scanned in any order, into one result for the file. Each
 * scan() lends firstDecided_ to the scanner, then under mtx_ adds the texts it found and keeps its
 * result only if its range starts below the one kept so far. outcome() weighs that kept result
 * against the merged texts and foundAny_.
 */
#include "textsearch/RangeSplit.h"

namespace FileSystem {

ScanResult combineRanges(const std::vector<ScanResult>& inOffsetOrder) {
  for (size_t i = 0; i < inOffsetOrder.size(); ++i) {
    const ScanResult& r = inOffsetOrder[i];
    if (r.outcome == ScanOutcome::notFound) continue;
    if (r.outcome == ScanOutcome::stopped) {
      for (size_t j = i + 1; j < inOffsetOrder.size(); ++j)
        if (inOffsetOrder[j].outcome == ScanOutcome::found) return inOffsetOrder[j];
    }
    return r;
  }
  return ScanResult{};
}

namespace {

// ceil(size / rangeSize) without the sum that would pass the largest offset.
size_t rangeCount(off_t size, off_t rangeSize) {
  // Size 64 in ranges of 64 gives 63 / 64 + 1 = 1, and size 65 gives 64 / 64 + 1 = 2.
  return size > 0 ? static_cast<size_t>((size - 1) / rangeSize) + 1 : 0;
}

}  // namespace

RangeSplit::RangeSplit(int fd, off_t sizeAtOpen, off_t rangeSize)
    : fd_(fd),
      size_(sizeAtOpen),
      rangeSize_(rangeSize),
      count_(rangeCount(sizeAtOpen, rangeSize)),
      firstDecided_(sizeAtOpen) {}

void RangeSplit::scan(size_t index, TextScanner& scanner) {
  // index < count_, so the product is at most size_ - 1.
  const off_t begin = static_cast<off_t>(index) * rangeSize_;
  // Compares what is left, since begin + rangeSize_ could overflow off_t.
  const off_t length = size_ - begin < rangeSize_ ? size_ - begin : rangeSize_;
  ScanResult r = scanner.scanRange(fd_, begin, length, size_, &firstDecided_);
  // Comes before the notFound return, because a range that does not match alone may still hold
  // some of the query's texts.
  if (scanner.multiSearch() != nullptr && !scanner.foundTexts().empty()) {
    std::lock_guard<std::mutex> lock(mtx_);
    multi_ = scanner.multiSearch();
    if (texts_.empty()) texts_.assign(multi_->count(), 0);
    for (std::uint32_t t : scanner.foundTexts()) texts_[t] = 1;
  }
  if (r.outcome == ScanOutcome::notFound) return;
  std::lock_guard<std::mutex> lock(mtx_);
  // Set before the offset check, so a match beyond a stopped range still counts.
  if (r.outcome == ScanOutcome::found) foundAny_ = true;
  if (begin >= firstDecided_.load(std::memory_order_relaxed)) return;
  decided_ = r;
  firstDecided_.store(begin, std::memory_order_relaxed);
}

std::vector<std::uint32_t> RangeSplit::foundTexts() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return textsLocked();
}

// The caller holds mtx_, which is not recursive, so locking here would deadlock outcome().
std::vector<std::uint32_t> RangeSplit::textsLocked() const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < texts_.size(); ++i)
    if (texts_[i]) out.push_back(i);
  return out;
}

ScanResult RangeSplit::outcome() const {
  std::lock_guard<std::mutex> lock(mtx_);
  // Texts found in different ranges together may match the file when no range alone
  // did: it holds them all the same.
  if (multi_ != nullptr && decided_.outcome != ScanOutcome::found &&
      multi_->satisfiedBy(textsLocked()))
    return ScanResult{ScanOutcome::found, 0};
  // Only a stop gives way to a later match; a readError stands.
  if (decided_.outcome == ScanOutcome::stopped && foundAny_)
    return ScanResult{ScanOutcome::found, 0};
  return decided_;
}

}  // namespace FileSystem
