#pragma once

// One walk of the finder, as its two sides share it: the committer (OrderedWalk.cpp)
// and the listers (WalkListing.cpp: the committer itself, or helper threads listing
// ahead of it). Internal to the finder; not installed.
//
// How the walk runs. The committing thread (the one that called orderedWalk) goes
// through the tree in walk order and, for each directory, takes its listing (the
// full paths of its matches in pattern order, its subdirectories, an errno worth an
// entry) and commits it: the matches to the sink, then the entry. A directory it
// reaches that nobody has listed yet it lists itself; one that a helper is listing
// it waits for, listing other directories meanwhile when it may.
//
// Listing a directory discovers its subdirectories: each becomes a node owned by its
// parent, and, when helpers may take part, a job on the job list of the thread that
// listed the parent (see JobLists). The committer frees a node once it has finished
// the node's subtree, and the walk frees what is left when it ends, after helpers
// have left. A node keeps its name, not its path: the committer knows the path of
// the directory it stands in, and a helper builds the path of the one it lists from
// the path its parent keeps for its subdirectories' listers (within a budget of
// bytes), or else from the names of its ancestors. Memory grows with the depth, not
// with the depth times the length of the paths.
//
// A node's descriptor stays open, within a budget taken from the descriptor limit,
// until each of its subdirectories has been opened relative to it; past the budget,
// a subdirectory is opened by its path below the start directory, relative to a
// descriptor of the start that the walk holds while it runs, following no link on
// the way and in pieces below PATH_MAX. Whoever opens a node's last subdirectory
// closes its descriptor and drops its kept path.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "concurrency/EventCount.h"
#include "concurrency/ThreadSlots.h"
#include "filesystem/DirectoryStream.h"
#include "filesystem/UniqueFd.h"
#include "sifter/JobLists.h"
#include "sifter/OrderedWalk.h"
#include "sifter/WalkNode.h"
#include "sifter/WalkSeams.h"
#include "sifter/internal/Board.h"

namespace finder {

// One walk: its settings, its job lists and bounds. The committer runs run(); any
// number of helpers call helpOnce() while the walk is attached to a board, from its
// construction to its destruction. Destroying the walk first closes it to helpers
// and waits for those inside, then frees every node it still holds.
class Walk final : public Helpable {
 public:
  Walk(const WalkSettings& settings, ReadAhead::Board* board);
  ~Walk();  // not copied: it holds locks and atomics

  // The committer's walk, to its end or to an exception from a sink.
  void run();
  bool helpOnce() override;
  void wakeHelper();

 private:
  struct Frame {
    Node* node;
    size_t next;  // the next subdirectory to enter
  };

  class Children;

  bool stopped() const { return s_.stop != nullptr && s_.stop->load(std::memory_order_acquire); }
  bool listAhead(unsigned slot);
  // Runs `request` (an open or a listing), timed for the probe while it wants samples.
  template <typename F>
  auto timed(F&& request) {
    if (s_.probe == nullptr || !s_.probe->wantsSamples()) return request();
    const auto begin = std::chrono::steady_clock::now();
    auto result = request();
    s_.probe->sample(std::chrono::steady_clock::now() - begin);
    return result;
  }
  void list(Node& n, unsigned slot, const std::string* known);
  FileSystem::DirectoryStream open(Node& n, const std::string& path);
  void keepOpen(Node& n, FileSystem::DirectoryStream& dir);
  void dropListing(Node& n);
  void obtain(Node& n);
  void commit(Node& n);

  const WalkSettings& s_;
  const WalkHooks hooks_ = walkHooks();
  ReadAhead::Board* board_;  // null unless attached
  ReadAhead::Client* client_;
  const int window_;
  // Null unless attached: the board, whose byte window may change during the walk.
  const std::atomic<size_t>* windowBytes_;
  long heldBudget_ = 0;
  // Written while the start is listed, before any other directory is: the start's
  // file system, when the walk stays on it, and the start's descriptor, which every
  // open by path goes through.
  bool startFsKnown_ = false;
  std::uint64_t startFs_ = 0;
  FileSystem::UniqueFd start_;
  std::unique_ptr<Node> root_;
  std::vector<Frame> frames_;
  std::string path_;  // the committer's: the path of the directory of frames_.back()

  JobLists jobs_;
  concurrency::ThreadSlots slots_{JobLists::kSlots, 1};  // slot 0 is the committer's
  std::atomic<int> inWindow_{0};  // listed or being listed ahead, not yet reached
  std::atomic<bool> wakePending_{false};
  std::atomic<size_t> inWindowBytes_{0};  // the windowBytes of those listed
  std::atomic<long> held_{0};             // nodes keeping their descriptor open
  KeptPaths keptPaths_;                   // of the nodes listed with subdirectories
  std::atomic<Node*> awaited_{nullptr};   // the node the committer sleeps for
  concurrency::EventCount listed_;        // notified as the awaited node is listed
};

}  // namespace finder
