#include "index/WalkFilter.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "index/IndexState.h"
#include "index/ReadPool.h"
#include "index/Stamps.h"

namespace swarmindex {

namespace {

// The filter steps aside once it has been asked about this many files and ruled out
// fewer than three quarters of them: a lookup and a stamp cost about what reading a
// small file costs, so the index must spare most reads to gain. A text that it rules
// out in fewer than a quarter of the files (one of common trigrams) is seen sooner.
constexpr std::uint64_t kBypassAfter = 4096;
constexpr std::uint64_t kBypassEarlyAfter = 512;

// Counts what one directory's scope was asked (`a`) and ruled out (`r`), and steps
// the filter aside when it rules out too few.
void tally(IndexState& s, std::uint64_t a, std::uint64_t r) {
  const std::uint64_t all = s.asked.fetch_add(a, std::memory_order_relaxed) + a;
  const std::uint64_t out = s.ruledOut.fetch_add(r, std::memory_order_relaxed) + r;
  const bool few =
      (all >= kBypassAfter && out * 4 < all * 3) || (all >= kBypassEarlyAfter && out * 4 < all);
  if (few && !s.bypassed.exchange(true)) {
    // The files found early from now on are not read to their end only to be
    // recorded: they are not recorded at all.
    s.recording.store(false, std::memory_order_relaxed);
  }
}

class FilterScope final : public IFileFilter::Directory {
 public:
  // The directory's record is looked up at the first question: a directory with no
  // matching file costs nothing.
  FilterScope(IndexState& s, std::string key, int dirFd)
      : s_(s), key_(std::move(key)), dirFd_(dirFd) {}
  ~FilterScope() override { tally(s_, asked_, ruledOut_); }
  FilterScope(const FilterScope&) = delete;
  FilterScope& operator=(const FilterScope&) = delete;

  bool mustSearch(std::string_view name) noexcept override {
    try {
      return ask(name);
    } catch (...) {
      return true;  // no memory for the name: searched
    }
  }

 private:
  IndexState& s_;
  std::string key_;
  std::unique_ptr<RecordLookup> rec_;
  int dirFd_;
  bool network_ = false;
  std::string name_;
  std::uint64_t asked_ = 0, ruledOut_ = 0;
  bool looked_ = false;

  bool ask(std::string_view name) {
    if (!looked_) lookUp();
    if (!rec_) return true;
    name_.assign(name);
    RecordLookup::Hit f;
    if (!rec_->find(name_, f)) return true;
    ++asked_;  // the files the index knows: a new store never steps aside
    Stamp now;
    if (!takeStamp(dirFd_, name_.c_str(), network_, now) || !(now == f.stamp) ||
        !S_ISREG(now.mode) || now.size > kLargestFile)
      return true;
    if (!f.mayHold) {
      ++ruledOut_;
      return false;
    }
    try {
      const std::uint64_t h = pathHash(key_, name_);
      auto& shard = s_.knownShard(h);
      std::lock_guard<std::mutex> lock(shard.lock);
      shard.hashes.insert(h);
      s_.anyKnown.store(true, std::memory_order_release);
    } catch (...) {
      // Not remembered: it is recorded again, which costs only time.
    }
    return true;
  }

  void lookUp() noexcept {
    looked_ = true;
    try {
      rec_ = lookUpRecord(s_, key_);
      if (rec_ && rec_->empty()) rec_.reset();
      Stamp dir;
      if (rec_ && !takeStamp(dirFd_, "", false, dir)) rec_.reset();
      if (rec_) {
        const FsKind kind = s_.kindFor(dir.dev, dirFd_);
        if (neverTrusted(kind)) rec_.reset();
        network_ = kind == FsKind::network;
      }
    } catch (...) {
      rec_.reset();  // no memory: every file is searched
    }
  }
};

}  // namespace

std::unique_ptr<IFileFilter::Directory> Filter::enter(const std::string& dirPath, int dirFd) {
  try {
    if (s_.knowsNothing || s_.bypassed.load(std::memory_order_relaxed)) return nullptr;
    if (dirPath.compare(0, s_.prefix.size(), s_.prefix) != 0) return nullptr;
    return std::make_unique<FilterScope>(s_, dirPath.substr(s_.prefix.size()), dirFd);
  } catch (...) {
    return nullptr;  // no memory: every file is searched
  }
}

}  // namespace swarmindex
