#pragma once

// The helpers' side of a ReadAhead: which walk the threads calling helpOnce() may
// help, and how many of them are inside it, so that a walk ends only after the last
// helper has left it. The board knows a walk only as something to help. Internal to
// the finder; not installed.

#include <atomic>
#include <cstddef>

#include "concurrency/EventCount.h"
#include "sifter/ReadAhead.h"

namespace finder {

// A walk, as its helpers see it.
class Helpable {
 public:
  // Lists one directory when one waits to be listed and the window has room; whether
  // it did. Called from any number of threads at once; does not throw.
  virtual bool helpOnce() = 0;

 protected:
  ~Helpable() = default;
};

}  // namespace finder

// One per ReadAhead, living as long as it. attach() and detach() are called by the
// walking thread, helpOnce() by any thread at any time.
class ReadAhead::Board {
 public:
  Board(ReadAhead::Client* client, int window, size_t windowBytes)
      : client(client), window(window), windowBytes(windowBytes) {}

  // The board of `helpers`: the walk's way to it.
  static Board& of(ReadAhead& helpers) { return *helpers.board_; }

  // Helps the attached walk once; false at once when none is attached.
  bool helpOnce();

  // Opens `walk` to helpers; false, and nothing changes, while another walk has the
  // board.
  bool attach(finder::Helpable* walk);
  // Closes the attached walk to helpers and returns once none is inside it; then the
  // walk may go and the board takes the next one.
  void detach();

  ReadAhead::Client* const client;  // borrowed
  const int window;                 // see ReadAhead::kWindow
  // See ReadAhead::kWindowBytes and setWindowBytes; read by the walk as it lists.
  std::atomic<size_t> windowBytes;

 private:
  std::atomic<bool> inUse_{false};
  std::atomic<finder::Helpable*> current_{nullptr};
  std::atomic<int> inside_{0};     // helpers between entering and leaving current_
  concurrency::EventCount quiet_;  // notified as the last helper inside leaves
};
