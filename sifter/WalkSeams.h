#pragma once

// The finder's walk as its tests see it: counts of its nodes and of their bytes, and
// hooks into its listings. Internal to the finder; not installed. Every function may
// be called from any thread.

#include <string>
#include <string_view>

namespace finder {

// The walk nodes alive in the process, of all walks. A walk holds one node
// for each directory on its way down from the start, for each subdirectory of those
// it has not finished yet, and for each directory listed ahead and its subdirectories.
long liveWalkNodes();
// The bytes those nodes hold: each node's own size, its name, and its path while it
// keeps one for the listers of its subdirectories; not the matches it holds for the
// sink.
long liveWalkBytes();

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
  // How many directories may keep their descriptor open for their subdirectories at
  // once (past it, a subdirectory is opened by its path below the start); negative:
  // the walk's own budget, taken from the descriptor limit.
  long keptDescriptors = -1;
};
void setWalkHooks(const WalkHooks& hooks);

// The hooks set now; each walk takes them as it starts.
WalkHooks walkHooks();
// Counts walk nodes made (positive) or freed (negative), and bytes they took or gave
// back.
void countWalkNodes(long nodes, long bytes);

}  // namespace finder
