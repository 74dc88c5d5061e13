#pragma once

// The walk's job engine, shared by the walk itself (OrderedWalk.cpp) and the helpers'
// door into it (ReadAhead.cpp). Internal to the finder; not installed.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/DirectoryStream.h"
#include "sifter/OrderedWalk.h"
#include "sifter/ReadAhead.h"

namespace finder {

// One directory of the walk; defined with the walk.
struct Node;

constexpr unsigned kSlots = 64;

struct alignas(64) JobList {
  std::mutex mtx;
  std::vector<Node*> stack;
  std::atomic<size_t> size{0};  // stack.size(), written under mtx
};

// One walk: its settings, its job lists and bounds. The committer runs run(); any
// number of helpers call helpOnce() while the board points at the walk.
class Walk {
 public:
  Walk(const WalkSettings& settings, ReadAhead::Client* client, bool shared);
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The committer's walk, to its end. On an exception the walk's nodes stay as they
  // are for abandon().
  void run();
  // After helpers have left: drops what the job lists still hold.
  void drainLists();
  // After an exception from run() and after helpers have left: drops every node.
  void abandon();
  // A helper's turn: lists one directory when there is one and the window has room.
  bool helpOnce();

 private:
  struct Frame {
    Node* node;
    size_t next;  // the next subdirectory to enter
  };

  unsigned slotOfThisThread();
  bool claim(Node* n);
  Node* popLive(JobList& list);
  Node* takeJob(unsigned slot);
  bool listAhead(unsigned slot);
  void list(Node* n, unsigned slot);
  void readEntries(Node* n, FileSystem::DirectoryStream& dir, int& err);
  void obtain(Node* n);
  void commit(Node* n);

  const WalkSettings& s_;
  ReadAhead::Client* const client_;
  const bool shared_;  // helpers may take part
  const uint64_t id_;
  long heldBudget_ = 0;
  // The start directory's file system, when the walk stays on it; written while the
  // start is listed, before any other directory is.
  bool startFsKnown_ = false;
  std::uint64_t startFs_ = 0;
  Node* root_ = nullptr;
  std::vector<Frame> frames_;

  JobList lists_[kSlots];
  std::atomic<unsigned> slotsUsed_{1};  // slot 0 is the committer's
  std::atomic<long> queued_{0};         // entries on the job lists, stale ones included
  std::atomic<int> ahead_{0};           // listed or being listed ahead, not yet reached
  std::atomic<size_t> aheadBytes_{0};   // the matchBytes of those listed
  std::atomic<long> held_{0};           // nodes keeping their descriptor open

  std::atomic<Node*> awaited_{nullptr};  // the node the committer sleeps for
  std::mutex listedMtx_;
  std::condition_variable listedCv_;
};

}  // namespace finder
