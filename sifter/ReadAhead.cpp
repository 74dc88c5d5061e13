/*
 * Gives helper threads access to a running walk without letting them outlast it. attach()
 * publishes the walk, helpOnce() counts each helper in and out around its use, and detach()
 * withdraws the walk and waits for that count to reach zero. ReadAhead itself forwards to its
 * Board.
 */
#include "sifter/ReadAhead.h"

#include <memory>

#include "sifter/internal/Board.h"

bool ReadAhead::Board::helpOnce() {
  if (current_.load(std::memory_order_acquire) == nullptr) return false;
  // Counted in before looking again, so that detach() either sees this helper inside
  // or this helper sees the walk gone (both sides seq_cst).
  inside_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    Board& board;
    ~Leave() {
      if (board.inside_.fetch_sub(1, std::memory_order_seq_cst) == 1) board.quiet_.notifyAll();
    }
  } leave{*this};
  finder::Helpable* walk = current_.load(std::memory_order_seq_cst);
  return walk != nullptr && walk->helpOnce();
}

bool ReadAhead::Board::attach(finder::Helpable* walk) {
  bool expected = false;
  // On false the caller does not hold the board and must not call detach(), which would withdraw
  // the other walk.
  if (!inUse_.compare_exchange_strong(expected, true)) return false;
  current_.store(walk, std::memory_order_seq_cst);
  return true;
}

void ReadAhead::Board::detach() {
  current_.store(nullptr, std::memory_order_seq_cst);
  quiet_.await([&] { return inside_.load(std::memory_order_seq_cst) == 0; });
  // Given up last: freed any earlier, a new walk could attach while helpers of the old one are
  // still inside.
  inUse_.store(false, std::memory_order_release);
}

ReadAhead::ReadAhead(Client* client) : ReadAhead(client, kWindow, kWindowBytes) {}

ReadAhead::ReadAhead(Client* client, int window, size_t windowBytes)
    : board_(std::make_unique<Board>(client, window, windowBytes)) {}

ReadAhead::~ReadAhead() = default;

bool ReadAhead::helpOnce() { return board_->helpOnce(); }

void ReadAhead::setWindowBytes(size_t bytes) {
  board_->windowBytes.store(bytes, std::memory_order_relaxed);
}
