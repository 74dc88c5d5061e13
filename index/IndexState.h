#pragma once

// What one open index holds while a search runs: the store's shards with their pools
// of read connections and their writers, the walk's tallies, the files known to be
// recorded already, and the settings it was opened with. Made by Index::open and owned
// by the Index; the walk's filter, the searchers' recorder, the read pool and the
// writers each keep a reference to it, so it outlives them all. Each field says what
// guards it: a lock named beside it, or an atomic; the rest is set before the writers
// start and only read after. Internal to the index; not installed.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "index/Folder.h"
#include "index/Index.h"
#include "index/ReadPool.h"
#include "index/Record.h"
#include "index/ShardFiles.h"
#include "index/Stamps.h"
#include "index/StoreDb.h"
#include "index/TrigramQuery.h"

namespace swarmindex {

// The bytes of records gathered before a writer writes them (Settings::batchBytes: 0).
inline constexpr size_t kBatchBytes = 1024 * 1024;

// Files recorded and not yet committed, by their directory's key.
using Batch = std::map<std::string, std::vector<EncodedFile>>;

// One file of the store, with its writer.
struct Shard {
  Db writerDb;
  std::string path;
  std::vector<std::unique_ptr<ReadConnection>> readers;  // idle ones; under readersLock
  size_t readerCount = 0;                                // idle or lent; under readersLock
  std::condition_variable readerFree;  // a reader of this shard went back at its bound
  Batch pending;                       // under pendingLock, as the rest
  size_t pendingBytes = 0;
  std::deque<Batch> queued;
  std::thread writer;
  // The directories whose chunks this search's writer has read whole and cleared
  // of names gone (see Writers.cpp): once a search. The writer's alone.
  std::unordered_set<std::string> settled;
};

class Filter;
class Recorder;

struct IndexState {
  IndexState();
  ~IndexState();
  IndexState(const IndexState&) = delete;
  IndexState& operator=(const IndexState&) = delete;

  Settings settings;
  std::string prefix;                // the root as paths begin with it, ending in "/"
  std::string resolved;              // the root's resolved path
  std::uint64_t rootDevice = 0;      // the base of the devices in the records (see Record.h)
  CheckedFolder folder;              // where the store lives, held open
  std::string storePath;             // the first shard's file
  TrigramQuery query;                // what a file must hold to hold a match

  std::array<Shard, kShards> shards;

  FsKinds fsKinds;

  // Hashes of the paths (below the root) of files the walk found recorded and
  // unchanged but had to let through: reading them again teaches nothing.
  struct KnownShard {
    std::mutex lock;
    std::unordered_set<std::uint64_t> hashes;
  };
  std::array<KnownShard, 64> known;  // by the hash's low bits: few threads meet on a lock
  KnownShard& knownShard(std::uint64_t h) { return known[h % known.size()]; }
  std::atomic<bool> anyKnown{false};  // known is not empty

  std::mutex readersLock;  // the shards' pools of readers

  std::mutex pendingLock;
  std::condition_variable pendingCv;  // a batch queued, taken, or the end
  bool closing = false;
  std::atomic<bool> recording{true};
  std::atomic<bool> isDamaged{false};
  // A writer could not allocate: it stopped recording and drains what comes.
  std::atomic<bool> outOfMemory{false};
  std::atomic<std::uint64_t> recorded{0};
  std::atomic<std::uint64_t> written{0};  // bytes of records bound into the writers' statements
  // What the walk's filter was asked and ruled out; once it has been asked enough and
  // rules out too few, it steps aside (bypassed): the records of a text found in most
  // files cost more to read than the files they save.
  std::atomic<std::uint64_t> asked{0}, ruledOut{0};
  std::atomic<bool> bypassed{false};
  // The store held no record when it was opened (a first search): the walk asks it
  // nothing, and no read connection keeps the writers' logs from being checkpointed
  // while they write.
  bool knowsNothing = false;
  std::string failure;  // the writers' first failure; under pendingLock
  bool finished = false;
  std::unique_ptr<Filter> filter;
  std::unique_ptr<Recorder> recorder;

  // How long a page dirtied through a mapping may stay dirty (see settleOf), read once.
  std::optional<std::int64_t> settle;

  std::int64_t now() const { return settings.clock ? settings.clock() : systemNow(); }
  size_t batchBytes() const { return settings.batchBytes != 0 ? settings.batchBytes : kBatchBytes; }
  FsKind kindFor(std::uint64_t dev, int fd) { return fsKinds.of(dev, fd, settings.fileSystemKind); }
};

}  // namespace swarmindex
