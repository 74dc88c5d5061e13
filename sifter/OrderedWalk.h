#pragma once

// The finder's walk: one thread commits every directory's matches in walk order,
// while the directories themselves may be listed ahead by helper threads (see
// ReadAhead). Internal to the finder; not installed.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/ISave.h"
#include "sifter/ReadAhead.h"

namespace finder {

struct WalkSettings {
  std::string start;  // the start directory, ending in "/"
  const std::vector<std::string>* patterns = nullptr;
  bool recursive = false;
  bool postOrder = false;      // a directory's matches after its subtree's (dfs)
  ISave* result = nullptr;     // each match, one save per path, unless a client takes batches
  ISave* errors = nullptr;     // one entry per directory that failed to open or list; may be null
  bool oneFileSystem = false;  // skip subdirectories on another file system than the start
  // Once set (from any thread), the walk commits nothing more and ends; may be null.
  const std::atomic<bool>* stop = nullptr;
};

// Runs one walk on the calling thread and returns when it is done. With `helpers`
// (may be null), threads calling helpers->helpOnce() list directories ahead, and each
// directory's matches go to the helpers' client as one batch. An exception from a
// sink ends the walk and propagates, after every helper has left it. A stop request
// is looked at by the committer between directories and between saves, and by
// helpers before each listing; the walk then returns soon, without an exception.
// Every node and descriptor of the walk is gone when it returns, however it ends.
void orderedWalk(const WalkSettings& settings, ReadAhead* helpers);

// For tests: the walk nodes alive in the process, of all walks. A walk holds one node
// for each directory on its way down from the start, for each subdirectory of those
// it has not finished yet, and for each directory listed ahead and its subdirectories.
long liveWalkNodes();

// Test seams, process-wide, each called when set. Set them only while no walk runs;
// each walk reads them as it starts. The listing seams are called on the thread that
// lists a directory and may throw as a failed allocation of the listing at that step
// would (the directory then gives a "Cannot allocate memory" entry).
struct WalkHooks {
  // In a helper's turn, with the slot the helper was given, before the slot is used.
  void (*helperSlot)(unsigned slot) = nullptr;
  // Before a directory is opened, with the slot of the job list its subdirectories
  // will go to (0: the committer's).
  void (*beforeListing)(const std::string& dir, unsigned slot) = nullptr;
  // Before each entry of a listing, file or subdirectory, is matched or made a node.
  void (*beforeEntry)(const std::string& dir, std::string_view entry) = nullptr;
};
void setWalkHooks(const WalkHooks& hooks);

}  // namespace finder
