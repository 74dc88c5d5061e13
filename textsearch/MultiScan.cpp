#include "textsearch/internal/MultiScan.h"

#include <hs/hs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "filesystem/FileReads.h"
#include "textsearch/internal/EngineCalls.h"

namespace FileSystem {

namespace {

// Lines up to this long are kept in memory while they span blocks; longer ones are
// read back from the file to be confirmed.
constexpr size_t kKeptLine = size_t{1} << 20;
constexpr size_t kReadBack = size_t{64} << 10;

void check(hs_error_t rc) {
  if (rc == HS_SUCCESS || rc == HS_SCAN_TERMINATED) return;
  if (rc == HS_NOMEM) throw std::bad_alloc();
  throw std::runtime_error("the text search engine failed (error " + std::to_string(rc) + ")");
}

}  // namespace

MultiScan::MultiScan(std::shared_ptr<const MultiSearch> search)
    : search_(std::move(search)), scratch_(*search_), regex_(search_->query().regex) {
  found_.assign(search_->count(), 0);
  rejected_.assign(search_->idToText_.size(), -1);
  queued_.assign(search_->idToText_.size(), -1);
  if (search_->stream_ != nullptr) {
    check(engine::calls().openStream(search_->stream_, 0, &stream_));
    if (regex_) check(engine::calls().openStream(search_->stream_, 0, &confirm_));
  }
}

MultiScan::~MultiScan() {
  if (stream_ != nullptr) engine::calls().closeStream(stream_, nullptr, nullptr, nullptr);
  if (confirm_ != nullptr) engine::calls().closeStream(confirm_, nullptr, nullptr, nullptr);
}

void MultiScan::begin(int fd, off_t start, off_t ownEnd) {
  // Also after a scan that an exception left part way.
  resetStreams();
  fd_ = fd;
  start_ = end_ = start;
  ownEnd_ = ownEnd;
  // Only what the last scan touched is cleared: with many texts a file costs what it
  // found, not the number of texts.
  for (std::uint32_t t : foundList_) found_[t] = 0;
  foundList_.clear();
  foundCount_ = 0;
  for (std::uint32_t t : search_->alwaysTexts()) markFound(t);
  for (std::uint32_t id : touched_) rejected_[id] = queued_[id] = -1;
  touched_.clear();
  queue_.clear();
  block_ = nullptr;
  blockAt_ = start;
  blockSize_ = 0;
  lineAtBlock_ = start;
  partial_.clear();
  partialKept_ = true;
  wantsMore_ = stream_ != nullptr && !settled();
  running_ = stream_ != nullptr;
}

void MultiScan::markFound(std::uint32_t text) {
  if (found_[text]) return;
  found_[text] = 1;
  foundList_.push_back(text);
  ++foundCount_;
}

bool MultiScan::settled() const {
  if (search_->collects()) return complete();
  return foundCount_ > 0;
}

bool MultiScan::satisfied() const {
  if (search_->query().allTexts) return complete();
  return foundCount_ > 0;
}

void MultiScan::foundTexts(std::vector<std::uint32_t>& out) const {
  out = foundList_;
  std::sort(out.begin(), out.end());
}

int MultiScan::onLiteral(unsigned id, unsigned long long, unsigned long long, unsigned,
                         void* self) {
  auto* s = static_cast<MultiScan*>(self);
  s->markFound(s->search_->idToText_[id]);
  return s->settled() ? 1 : 0;
}

off_t MultiScan::lineStartOf(off_t pos) {
  if (pos >= blockAt_) {
    const off_t blockEnd = blockAt_ + static_cast<off_t>(blockSize_);
    if (pos > blockEnd) pos = blockEnd;
    if (pos >= scannedTo_) {
      const size_t from = static_cast<size_t>(scannedTo_ - blockAt_);
      const void* nl = pos > scannedTo_
                           ? memrchr(block_ + from, '\n', static_cast<size_t>(pos - scannedTo_))
                           : nullptr;
      if (nl != nullptr) lastNewline_ = blockAt_ + (static_cast<const char*>(nl) - block_);
      scannedTo_ = pos;
      return lastNewline_ >= 0 ? lastNewline_ + 1 : lineAtBlock_;
    }
    const void* nl =
        pos > blockAt_ ? memrchr(block_, '\n', static_cast<size_t>(pos - blockAt_)) : nullptr;
    return nl != nullptr ? blockAt_ + (static_cast<const char*>(nl) - block_) + 1 : lineAtBlock_;
  }
  // Before the block: the line the block began in, when it holds the position.
  if (pos >= lineAtBlock_) return lineAtBlock_;
  // Not met in practice (the engine reports a match as its end is scanned); read back.
  char c[4096];
  off_t at = pos;
  while (at > start_) {
    const off_t from =
        at - static_cast<off_t>(sizeof c) > start_ ? at - static_cast<off_t>(sizeof c) : start_;
    const ssize_t n = posix::readSomeAt(fd_, c, static_cast<size_t>(at - from), from);
    if (n <= 0) throw std::runtime_error(std::strerror(n < 0 ? errno : EIO));
    const void* nl = memrchr(c, '\n', static_cast<size_t>(n));
    if (nl != nullptr) return from + (static_cast<const char*>(nl) - c) + 1;
    at = from;
  }
  return start_;
}

int MultiScan::onCandidate(unsigned id, unsigned long long, unsigned long long to, unsigned,
                           void* self) {
  auto* s = static_cast<MultiScan*>(self);
  if (s->found_[s->search_->idToText_[id]]) return 0;
  const off_t line = s->lineStartOf(s->start_ + static_cast<off_t>(to));
  if (line >= s->ownEnd_ || s->rejected_[id] == line || s->queued_[id] == line) return 0;
  if (s->rejected_[id] < 0 && s->queued_[id] < 0) s->touched_.push_back(id);
  s->queued_[id] = line;
  s->queue_.emplace_back(id, line);
  return 0;
}

int MultiScan::onConfirmed(unsigned id, unsigned long long, unsigned long long, unsigned,
                           void* self) {
  auto* s = static_cast<MultiScan*>(self);
  s->markFound(s->search_->idToText_[id]);
  return 0;
}

bool MultiScan::feed(const char* data, size_t n) {
  if (!wantsMore_) return false;
  block_ = data;
  blockAt_ = end_;
  blockSize_ = n;
  scannedTo_ = blockAt_;
  lastNewline_ = -1;
  end_ += static_cast<off_t>(n);
  check(engine::calls().scanStream(stream_, data, static_cast<unsigned>(n), 0, scratch_.scratch_,
                                   regex_ ? onCandidate : onLiteral, this));
  if (regex_) {
    settleQueue(false);
    keepPartialLine();
  }
  wantsMore_ = !settled();
  return wantsMore_;
}

void MultiScan::finish() {
  if (!running_) return;
  if (regex_ && wantsMore_) {
    // Past the last block: its bytes are in the kept line now.
    block_ = nullptr;
    blockAt_ = scannedTo_ = end_;
    blockSize_ = 0;
    lastNewline_ = -1;
    // Matches at the end of the data ($ on a last line without a newline) come now.
    check(engine::calls().resetStream(stream_, 0, scratch_.scratch_, onCandidate, this));
    running_ = false;
    settleQueue(true);
  }
  abandon();
}

void MultiScan::abandon() {
  if (running_) resetStreams();
  running_ = false;
  wantsMore_ = false;
  queue_.clear();
}

void MultiScan::resetStreams() {
  if (stream_ != nullptr) check(engine::calls().resetStream(stream_, 0, nullptr, nullptr, nullptr));
  if (confirm_ != nullptr)
    check(engine::calls().resetStream(confirm_, 0, nullptr, nullptr, nullptr));
  running_ = false;
}

void MultiScan::settleQueue(bool atEnd) {
  if (queue_.empty()) return;
  std::stable_sort(queue_.begin(), queue_.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::pair<std::uint32_t, off_t>> waiting;
  const off_t blockEnd = blockAt_ + static_cast<off_t>(blockSize_);
  size_t i = 0;
  while (i < queue_.size()) {
    const off_t line = queue_[i].second;
    size_t j = i;
    while (j < queue_.size() && queue_[j].second == line) ++j;
    // Where the line ends: its newline in this block, or the end of the data.
    off_t lineEnd = -1;
    const off_t from = std::max(line, blockAt_);
    if (from < blockEnd) {
      const void* nl =
          std::memchr(block_ + (from - blockAt_), '\n', static_cast<size_t>(blockEnd - from));
      if (nl != nullptr) lineEnd = blockAt_ + (static_cast<const char*>(nl) - block_);
    }
    if (lineEnd < 0 && atEnd) lineEnd = end_;
    if (lineEnd < 0) {
      waiting.insert(waiting.end(), queue_.begin() + static_cast<std::ptrdiff_t>(i),
                     queue_.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      // A position at the very end of data that ends in a newline (or of no data) is
      // on no line.
      if (line < end_) confirmLine(line, lineEnd);
      for (size_t k = i; k < j; ++k) {
        const std::uint32_t id = queue_[k].first;
        if (!found_[search_->idToText_[id]]) rejected_[id] = line;
        queued_[id] = -1;
      }
      if (settled()) {
        queue_.clear();
        return;
      }
    }
    i = j;
  }
  queue_.swap(waiting);
}

void MultiScan::scanConfirm(const char* data, size_t n) {
  check(engine::calls().scanStream(confirm_, data, static_cast<unsigned>(n), 0, scratch_.scratch_,
                                   onConfirmed, this));
}

void MultiScan::confirmLine(off_t start, off_t end) {
  // The line alone, without its newline: every match the engine reports in it is a
  // match within the line, and its start and end are where ^ and $ match.
  const off_t blockEnd = blockAt_ + static_cast<off_t>(blockSize_);
  if (start < blockAt_) {
    if (partialKept_ && start == lineAtBlock_ && block_ != nullptr) {
      scanConfirm(partial_.data(), partial_.size());
    } else {
      // Read back from the file what is not in memory.
      if (readBack_.size() < kReadBack) readBack_.resize(kReadBack);
      const off_t upTo = block_ != nullptr ? std::min(blockAt_, end) : end;
      off_t at = start;
      while (at < upTo) {
        const size_t want = static_cast<size_t>(std::min<off_t>(upTo - at, kReadBack));
        const ssize_t n = posix::readSomeAt(fd_, readBack_.data(), want, at);
        if (n < 0) throw std::runtime_error(std::strerror(errno));
        if (n == 0) break;
        scanConfirm(readBack_.data(), static_cast<size_t>(n));
        at += n;
      }
    }
  }
  if (block_ != nullptr && end > blockAt_) {
    const off_t from = std::max(start, blockAt_);
    const off_t to = std::min(end, blockEnd);
    if (to > from) scanConfirm(block_ + (from - blockAt_), static_cast<size_t>(to - from));
  }
  check(engine::calls().resetStream(confirm_, 0, scratch_.scratch_, onConfirmed, this));
}

void MultiScan::keepPartialLine() {
  // The line the next block begins in: after the block's last newline, or the one
  // this block began in, which goes on.
  const void* nl = memrchr(block_, '\n', blockSize_);
  if (nl != nullptr) {
    const size_t after = static_cast<size_t>(static_cast<const char*>(nl) - block_) + 1;
    lineAtBlock_ = blockAt_ + static_cast<off_t>(after);
    partial_.assign(block_ + after, blockSize_ - after);
    partialKept_ = true;
    return;
  }
  if (partialKept_ && partial_.size() + blockSize_ <= kKeptLine) {
    partial_.append(block_, blockSize_);
  } else {
    partial_.clear();
    partialKept_ = false;
  }
}

}  // namespace FileSystem
