#pragma once

// The pieces of a large file that a Seeker shares with the other consumers of its
// feed (IJobs), and the scanner it lends to the pieces it runs for them. Internal to
// the searcher.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "interfaces/IJobs.h"
#include "textsearch/RangeSplit.h"
#include "textsearch/TextScanner.h"

namespace seeker {

// What a Seeker lends to the range pieces it runs for other Seekers of its source:
// its scanner, used when the text and the case mode are the same.
class ScannerContext final : public IJobs::Context {
 public:
  explicit ScannerContext(FileSystem::TextScanner& scanner) : scanner(scanner) {}
  FileSystem::TextScanner& scanner;
};

// Registers a Seeker's context with its source for as long as its search runs, and
// leaves the source when the search ends, however it ends.
class LentScanner {
 public:
  LentScanner(IJobs& jobs, FileSystem::TextScanner& scanner) : jobs_(jobs), context_(scanner) {
    jobs_.useContext(&context_);
  }
  ~LentScanner() {
    jobs_.useContext(nullptr);
    jobs_.leave();
  }
  LentScanner(const LentScanner&) = delete;
  LentScanner& operator=(const LentScanner&) = delete;

 private:
  IJobs& jobs_;
  ScannerContext context_;
};

// The ranges after the first of one file, as jobs: piece i is range i + 1. Owned by
// the Seeker that split the file, on its stack until finish() returns; run() may be
// called on any consumer's thread, for distinct pieces at once.
class RangeJob final : public IJobs::Job {
 public:
  RangeJob(FileSystem::RangeSplit& split, const FileSystem::TextScanner& owner)
      : split_(split),
        text_(owner.text()),
        mode_(owner.caseMode()),
        stop_(owner.stopFlag()),
        bytes_(owner.byteCount()) {}

  void run(size_t piece, IJobs::Context* runner) noexcept override;

  // Once a range settled the file (or a stop called the scans off), the ranges not
  // yet scanned need no scan.
  bool settled() const noexcept override {
    if (split_.settled()) return true;
    if (stop_ == nullptr || !stop_->load(std::memory_order_relaxed)) return false;
    calledOff_.store(true, std::memory_order_relaxed);
    return true;
  }
  // Whether a stop left ranges unscanned (they were dropped as settled): the file
  // then has no answer unless a range found the text.
  bool calledOff() const { return calledOff_.load(std::memory_order_relaxed); }

  // Whether a piece ran out of memory: the search cannot go on (see Seeker.h).
  bool outOfMemory() const { return outOfMemory_.load(std::memory_order_relaxed); }

  // The description of the first exception a piece raised; empty if none.
  std::string failure() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return failure_;
  }

 private:
  void fail(const char* what) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mtx_);
      if (failure_.empty()) failure_ = what;
    } catch (...) {
      // No memory left even for the description: the piece still counts as ended.
    }
  }

  FileSystem::RangeSplit& split_;
  const std::string& text_;
  const FileSystem::CaseMode mode_;
  const std::atomic<bool>* const stop_;
  std::atomic<std::uint64_t>* const bytes_;
  mutable std::mutex mtx_;
  std::string failure_;
  std::atomic<bool> outOfMemory_{false};
  mutable std::atomic<bool> calledOff_{false};
};

}  // namespace seeker
