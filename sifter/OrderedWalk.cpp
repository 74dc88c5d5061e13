// The committer's side of the walk: the thread that called orderedWalk goes down
// the tree in walk order, takes each directory's listing (listing it itself when
// nobody has, waiting for the helper that lists it otherwise) and commits it to the
// sinks, and frees each node once its subtree is done. Everything here runs on that
// one thread; what it shares with the listers is the Walk's atomics and the nodes'
// states (see Walk.h).

#include "sifter/OrderedWalk.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "filesystem/Descriptors.h"
#include "filesystem/Error.h"
#include "filesystem/FileSystem.h"
#include "interfaces/IReport.h"
#include "sifter/DirectoryMatches.h"
#include "sifter/internal/Walk.h"

namespace finder {

Walk::Walk(const WalkSettings& settings, ReadAhead::Board* board)
    : s_(settings),
      board_(board),
      client_(board != nullptr ? board->client : nullptr),
      window_(board != nullptr ? board->window : 0),
      windowBytes_(board != nullptr ? &board->windowBytes : nullptr) {
  heldBudget_ = hooks_.keptDescriptors >= 0
                    ? hooks_.keptDescriptors
                    : static_cast<long>(
                          std::min<uint64_t>(FileSystem::DescriptorGate::softLimit() / 4, 4096));
  // Everything helpers read is set before the walk is open to them. Another walk may
  // have the helpers: then nobody sees this one, and it walks alone, path by path.
  if (board_ != nullptr && !board_->attach(this)) {
    board_ = nullptr;
    client_ = nullptr;
  }
}

Walk::~Walk() {
  if (board_ != nullptr) board_->detach();
  freeTree(std::move(root_));
}

// The committer's way to a node's listing; path_ is the node's path.
void Walk::obtain(Node& n) {
  for (;;) {
    if (n.state.load(std::memory_order_acquire) == kListed) break;
    if (n.claim()) {
      jobs_.remove(n);
      list(n, 0, &path_);
      break;
    }
    // A helper lists it: list further ahead meanwhile, or sleep until it is done.
    if (board_ != nullptr && jobs_.queued() > 0 && listAhead(0)) continue;
    awaited_.store(&n, std::memory_order_seq_cst);
    listed_.await([&] { return n.state.load(std::memory_order_seq_cst) == kListed; });
    awaited_.store(nullptr, std::memory_order_relaxed);
  }
  if (n.inWindow) {
    inWindow_.fetch_sub(1, std::memory_order_relaxed);
    inWindowBytes_.fetch_sub(n.windowBytes, std::memory_order_relaxed);
    if (jobs_.queued() > 0) wakeHelper();
  }
}

// Commits `n`, whose path is path_.
void Walk::commit(Node& n) {
  // A walk without memory cannot go on and give a complete result: it ends here, by
  // the exception, which its owner reports once.
  if (n.outOfMemory && !stopped()) throw std::bad_alloc();
  if (!n.matches.empty()) {
    if (client_ != nullptr) {
      if (!stopped()) client_->saveBatch(n.matches);
    } else {
      for (std::string& path : n.matches) {
        if (stopped()) break;
        s_.result->save(path);
      }
    }
    std::vector<std::string>().swap(n.matches);
  }
  if (n.error != 0 && s_.errors != nullptr && !stopped()) {
    // A sink that keeps positions gets the entry at the place where this
    // directory's matches end, so that it sorts among the file entries in walk order.
    FileSystem::reportError(*s_.errors, Report::Kind::directoryError,
                            directoryError(n.error, path_),
                            client_ != nullptr ? client_->nextPosition() : Report::kNoPosition);
  }
}

void Walk::run() {
  if (stopped()) return;
  path_ = s_.start;
  root_ = std::make_unique<Node>(std::string_view(), nullptr, 0);
  obtain(*root_);
  frames_.push_back({root_.get(), 0});
  if (!s_.postOrder) commit(*root_);
  // What is left when a stop ends the walk goes with the walk.
  while (!frames_.empty() && !stopped()) {
    Frame& top = frames_.back();
    if (top.next < top.node->children.size()) {
      Node& c = *top.node->children[top.next++];
      path_.append(c.name).push_back('/');
      obtain(c);
      frames_.push_back({&c, 0});
      if (!s_.postOrder) commit(c);
    } else {
      Node* done = top.node;
      if (s_.postOrder) commit(*done);
      frames_.pop_back();
      // Its subtree is finished: nothing points at it but its owner.
      if (frames_.empty()) {
        root_.reset();
      } else {
        path_.resize(path_.size() - done->name.size() - 1);
        Frame& parent = frames_.back();
        parent.node->children[parent.next - 1].reset();
      }
    }
  }
}

void orderedWalk(const WalkSettings& settings, ReadAhead* helpers) {
  Walk walk(settings, helpers != nullptr ? &ReadAhead::Board::of(*helpers) : nullptr);
  walk.run();
}

}  // namespace finder
