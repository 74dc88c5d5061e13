#pragma once

// The store's write side: the searchers' sessions hand their recorded files to the
// pending batch of each file's shard; a batch past the index's batch bytes goes to the
// shard's writer thread, which merges each directory's files into its record's chunks
// in one transaction. At most two batches wait for a writer; a searcher that would add
// one more waits. addRecords may be called from any number of threads at once (under
// the index's pendingLock); writeLoop is the body of one shard's writer thread, and
// only that thread touches the shard's writer connection until it ends. Internal to
// the index; not installed.

#include <string>
#include <utility>
#include <vector>

#include "index/Record.h"

namespace swarmindex {

struct IndexState;
struct Shard;

// Moves a session's records (directory key, file) into the pending batches; `records`
// is left empty. Waits while a full batch finds its shard's queue full.
void addRecords(IndexState& s, std::vector<std::pair<std::string, EncodedFile>>& records);

// One shard's writer: writes each batch queued for `shard` until the index closes,
// then the last pending one with the store's last use, and closes the shard's writer
// connection so that its log is checkpointed.
void writeLoop(IndexState& s, Shard& shard);

}  // namespace swarmindex
