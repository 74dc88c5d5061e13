#include "index/ReadPool.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>

#include "index/IndexState.h"

namespace swarmindex {

RecordLookup::~RecordLookup() {
  if (connection && connection->lookup) {
    sqlite3_reset(connection->lookup->st);
    sqlite3_clear_bindings(connection->lookup->st);
  }
  if (!placed) return;
  {
    std::lock_guard<std::mutex> lock(s.readersLock);
    bool kept = false;
    if (connection && connection->lookup) {
      try {
        shard.readers.push_back(std::move(connection));
        kept = true;
      } catch (...) {
        // No room in the pool: the connection closes.
      }
    }
    if (!kept) --shard.readerCount;
  }
  shard.readerFree.notify_one();
}

bool RecordLookup::mayHold(const RecordView::File& f) const {
  return s.query.admits(f);
}

bool RecordLookup::find(const std::string& name, Hit& hit) const {
  if (const RecordView::File* f = only.find(name)) {
    hit = {f->stamp, mayHold(*f)};
    return true;
  }
  auto it = byName.find(name);
  if (it == byName.end()) return false;
  hit = it->second;
  return true;
}

void RecordLookup::take(const RecordView& chunk) {
  for (const RecordView::File& f : chunk.files())
    byName.try_emplace(std::string(f.name), Hit{f.stamp, mayHold(f)});
}

std::unique_ptr<RecordLookup> lookUpRecord(IndexState& s, const std::string& key) {
  Shard& shard = s.shards[shardOf(key)];
  auto out = std::make_unique<RecordLookup>(s, shard);
  {
    // At most kReaders connections a shard, each holding descriptors that the
    // search's own opens would otherwise have: a lookup past them waits for one to
    // come back (a lookup lasts one directory's listing), but not for long: the
    // holders may be stuck on a file system that does not answer, and a directory
    // without its record is only searched as without the index.
    std::unique_lock<std::mutex> lock(s.readersLock);
    const auto free = [&] { return !shard.readers.empty() || shard.readerCount < kReaders; };
    if (!free() && s.settings.onReaderWait) s.settings.onReaderWait();
    const std::chrono::milliseconds wait =
        s.settings.readerWait.count() > 0 ? s.settings.readerWait : std::chrono::milliseconds(100);
    if (!shard.readerFree.wait_for(lock, wait, free)) return nullptr;
    if (!shard.readers.empty()) {
      out->connection = std::move(shard.readers.back());
      shard.readers.pop_back();
    } else {
      ++shard.readerCount;  // given back, or its place, when `out` goes
    }
    out->placed = true;
  }
  if (!out->connection) {
    auto r = std::make_unique<ReadConnection>();
    if (openDb(r->db, shard.path, true) != SQLITE_OK) return nullptr;
    // A small cache per connection (32 KiB: the path index's upper levels): a walk
    // reads each record once, and the system's page cache holds the store for all of
    // them. A larger one only held more memory for no time that shows.
    r->db.exec("PRAGMA cache_size=-32");
    // Read with a system call a page, not through a mapping: mapped, the large
    // directory's lookup took a sixth less, but every page a connection maps counts
    // in the process's resident size (a repeat over /usr showed 143 MB, not 17).
    auto stmt = std::make_unique<Stmt>(
        r->db.db, "SELECT part, rec FROM chunks WHERE dir = ?1 ORDER BY part DESC");
    if (!stmt->ok()) return nullptr;
    // One read transaction for the connection's life: a lookup then takes no lock
    // of the store's shared memory (which all of a process's connections share), and
    // the walk sees one state of the store throughout.
    r->db.exec("BEGIN");
    r->lookup = std::move(stmt);
    out->connection = std::move(r);
  }
  sqlite3_stmt* st = out->connection->lookup->st;
  // SQLite keeps its own copy of the key: the caller's string moves on.
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK)
    return out;  // no record
  int rc;
  RecordView chunk;
  bool first = true;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(st, 1);
    const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 1));
    const std::string_view bytes =
        blob != nullptr ? std::string_view(static_cast<const char*>(blob), n) : std::string_view();
    // The first chunk, number 0, met first: the only one, read in place while the
    // statement holds its row.
    if (first && sqlite3_column_int64(st, 0) == 0) {
      out->only.parse(bytes, s.rootDevice);
      return out;
    }
    first = false;
    // A damaged chunk is left out: its files are searched, or found in an older chunk
    // whose stamps still hold.
    if (chunk.parse(bytes, s.rootDevice)) out->take(chunk);
  }
  if (damaged(rc)) s.isDamaged.store(true, std::memory_order_relaxed);
  return out;
}

}  // namespace swarmindex
