#include "sifter/ReadAhead.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sifter/OrderedWalk.h"
#include "sifter/internal/Walk.h"

// The helpers' side of a ReadAhead: which walk they may help, and how many of them
// are inside it, so that the walk can end only after the last one has left.
class ReadAhead::Board {
 public:
  explicit Board(ReadAhead::Client* client) : client(client) {}

  bool helpOnce() {
    if (current.load(std::memory_order_acquire) == nullptr) return false;
    inside.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
      Board& board;
      ~Leave() {
        if (board.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            board.current.load(std::memory_order_seq_cst) == nullptr) {
          { std::lock_guard<std::mutex> lock(board.quietMtx); }
          board.quietCv.notify_all();
        }
      }
    } leave{*this};
    finder::Walk* walk = current.load(std::memory_order_seq_cst);
    return walk != nullptr && walk->helpOnce();
  }

  // Whether the caller's walk may use this board; false while another walk uses it.
  bool attach(finder::Walk* walk) {
    bool expected = false;
    if (!inUse.compare_exchange_strong(expected, true)) return false;
    current.store(walk, std::memory_order_seq_cst);
    return true;
  }

  // Closes the walk to helpers and returns once none is inside it.
  void detach() {
    current.store(nullptr, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lock(quietMtx);
    quietCv.wait(lock, [&] { return inside.load(std::memory_order_seq_cst) == 0; });
    lock.unlock();
    inUse.store(false);
  }

  ReadAhead::Client* const client;

 private:
  std::atomic<bool> inUse{false};
  std::atomic<finder::Walk*> current{nullptr};
  std::atomic<int> inside{0};
  std::mutex quietMtx;
  std::condition_variable quietCv;
};

ReadAhead::ReadAhead(Client* client) : board_(std::make_unique<Board>(client)) {}

ReadAhead::~ReadAhead() = default;

bool ReadAhead::helpOnce() { return board_->helpOnce(); }

namespace finder {

void orderedWalk(const WalkSettings& settings, ReadAhead* helpers) {
  ReadAhead::Board* board = helpers != nullptr ? &helpers->board() : nullptr;
  Walk walk(settings, board != nullptr ? board->client : nullptr, board != nullptr);
  if (board != nullptr && !board->attach(&walk)) {
    // Another walk uses the helpers: this one walks alone.
    Walk alone(settings, nullptr, false);
    try {
      alone.run();
    } catch (...) {
      alone.abandon();
      throw;
    }
    return;
  }
  try {
    walk.run();
  } catch (...) {
    if (board != nullptr) board->detach();
    walk.abandon();
    throw;
  }
  if (board != nullptr) board->detach();
  walk.drainLists();
}

}  // namespace finder
