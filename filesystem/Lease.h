#pragma once

// One item of a feed (interfaces/IFeed.h) in a consumer's hands: what the consumer
// needs to search one file, and the hold on the feed that the item keeps.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "filesystem/OpenedFile.h"
#include "interfaces/Export.h"
#include "interfaces/IFeed.h"
#include "interfaces/IReport.h"

namespace FileSystem {

// A feed fills the fields and grants the lease; the consumer reads them, may move the
// descriptor out (and back), and ends the lease by destroying it, by end(), or by
// handing it to next() again, which ends it first. Ending releases the hold, if it is
// still held, and gives back to the feed a descriptor still in the lease, on every
// path out of the consumer's work (an exception, a stop). Move-only; one thread.
class Lease {
 public:
  Lease() = default;
  ~Lease() { end(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease(Lease&& other) noexcept
      : path(std::move(other.path)),
        position(std::exchange(other.position, Report::kNoPosition)),
        opened(std::move(other.opened)),
        openedSize(other.openedSize),
        root(std::exchange(other.root, nullptr)),
        feed_(std::exchange(other.feed_, nullptr)),
        held_(std::exchange(other.held_, false)) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      end();
      path = std::move(other.path);
      position = std::exchange(other.position, Report::kNoPosition);
      opened = std::move(other.opened);
      openedSize = other.openedSize;
      root = std::exchange(other.root, nullptr);
      feed_ = std::exchange(other.feed_, nullptr);
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }

  std::string path;                              // the file, as the walk built its path
  std::uint64_t position = Report::kNoPosition;  // its walk position
  CountedFd opened;      // the file opened ahead, read-only; empty when it was not
  off_t openedSize = 0;  // st_size seen when it was opened ahead
  // The directory the path is opened below, following no link (the feed's, valid
  // while the lease is); null: the path is opened as it is.
  const Root* root = nullptr;

  // For feeds: the lease is `feed`'s from now on, holding it when `held`.
  void grant(IFeed& feed, bool held) noexcept {
    feed_ = &feed;
    held_ = held;
  }
  bool granted() const { return feed_ != nullptr; }
  bool held() const { return held_; }

  // Ends the hold now, before the lease ends: once no job of the file can come.
  void releaseHold() noexcept {
    if (held_) {
      held_ = false;
      feed_->endHold();
    }
  }
  // Ends the lease: the hold, and the descriptor back to the feed. The path stays
  // (its buffer is reused by the next item); the rest is empty again.
  void end() noexcept {
    if (feed_ == nullptr) return;
    releaseHold();
    if (opened.valid()) feed_->takeBack(*this);
    opened.reset();
    feed_ = nullptr;
    position = Report::kNoPosition;
    openedSize = 0;
    root = nullptr;
  }

 private:
  IFeed* feed_ = nullptr;
  bool held_ = false;
};

}  // namespace FileSystem
