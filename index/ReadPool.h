#pragma once

// The store's read side: each shard lends at most kReaders read connections at once,
// kept in a pool when idle, and a lookup of one directory's record holds one until it
// goes. Lookups may run on any number of threads at once; the pools are guarded by the
// index's readersLock (IndexState). A RecordLookup is used by one thread (the walk's
// directory it was made for) and must go before its IndexState. Internal to the index;
// not installed.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "index/Record.h"
#include "index/StoreDb.h"

namespace swarmindex {

// Read connections per shard at most (each takes two descriptors: the file and its log).
inline constexpr size_t kReaders = 6;

// A read connection of one shard with its prepared lookup, kept in its shard's pool.
struct ReadConnection {
  Db db;
  std::unique_ptr<Stmt> lookup;
};

struct IndexState;
struct Shard;

// A record read in place: the connection whose statement holds its bytes, lent from
// its shard's pool until the lookup goes.
struct RecordLookup {
  IndexState& s;
  Shard& shard;
  std::unique_ptr<ReadConnection> connection;  // null when it could not be opened
  bool placed = false;                         // holds one of its shard's places (kReaders)
  // What a lookup needs of a recorded file: its stamp, and whether its filter admits
  // the search's trigram query.
  struct Hit {
    Stamp stamp;
    bool mayHold = true;
  };
  // A record of one chunk is read in place from the statement's row (`only`). Of more,
  // each chunk is parsed while its row is current and only its files' stamps and
  // answers are kept, by name, of one name the latest chunk's (`byName`): the chunks
  // of a large directory overlap in names, and copying their bytes, sorting their files
  // and searching among them cost more than the search they were to save.
  RecordView only;
  std::unordered_map<std::string, Hit> byName;

  RecordLookup(IndexState& s, Shard& shard) : s(s), shard(shard) {}
  RecordLookup(const RecordLookup&) = delete;
  RecordLookup& operator=(const RecordLookup&) = delete;
  // Gives the connection back to its pool, or its place when it cannot be kept.
  ~RecordLookup();

  bool mayHold(const RecordView::File& f) const;
  // The file of that name in the latest chunk that has one; false when none is recorded.
  bool find(const std::string& name, Hit& hit) const;
  // Takes the files of a chunk older than those taken so far (the view's bytes need
  // not outlive the call).
  void take(const RecordView& chunk);
  bool empty() const { return only.empty() && byName.empty(); }
};

// The record of the directory `key`, read in place through a pooled connection that
// it holds until it goes; empty when there is none or it cannot be read, null when no
// connection could be had in time or opened.
std::unique_ptr<RecordLookup> lookUpRecord(IndexState& s, const std::string& key);

}  // namespace swarmindex
