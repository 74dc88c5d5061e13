#pragma once

// The finder's walk: one thread commits every directory's matches in walk order,
// while the directories themselves may be listed ahead by helper threads (see
// ReadAhead). Internal to the finder; not installed. Its test seams are in
// WalkSeams.h.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "filesystem/LatencyProbe.h"
#include "interfaces/IFileFilter.h"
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
  // Times the walk's first directory opens and listings, from any lister; may be null.
  FileSystem::LatencyProbe* probe = nullptr;
  // Asked for each matching file whether it must be searched; null: every one is.
  IFileFilter* filter = nullptr;
  // A directory neither listed nor descended into, found by its device and inode
  // wherever the walk meets it (by any path: a bind mount); none while skipInode is 0.
  std::uint64_t skipDevice = 0, skipInode = 0;
};

// Runs one walk on the calling thread and returns when it is done. With `helpers`
// (may be null), threads calling helpers->helpOnce() list directories ahead, and each
// directory's matches go to the helpers' client as one batch. An exception from a
// sink ends the walk and propagates, after every helper has left it. A stop request
// is looked at by the committer between directories and between saves, and by
// helpers before each listing; the walk then returns soon, without an exception.
// Every node and descriptor of the walk is gone when it returns, however it ends.
void orderedWalk(const WalkSettings& settings, ReadAhead* helpers);

}  // namespace finder
