#include "index/StoreSetup.h"

#include <sys/stat.h>
#include <cstdint>

#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/FileReads.h"
#include "index/IndexState.h"
#include "index/ShardFiles.h"
#include "index/StoreDb.h"
#include "index/Trust.h"

namespace swarmindex {

namespace {

// The records' format, kept in the first shard: a store whose records are of an
// older format (never valid now) is emptied once, so that none lingers unused.
constexpr int kFormat = 5;

// Removes every record of every shard; false with `why` set when it cannot.
bool emptyStore(std::array<Shard, kShards>& shards, std::string& why) {
  for (Shard& shard : shards) {
    Db& db = shard.writerDb;
    int rc = db.exec("BEGIN IMMEDIATE");
    // The records of the format before chunks were kept in a table of their own.
    if (rc == SQLITE_OK) rc = db.exec("DROP TABLE IF EXISTS dirs");
    if (rc == SQLITE_OK) rc = db.exec("DELETE FROM chunks");
    if (rc == SQLITE_OK) rc = db.exec("COMMIT");
    if (rc != SQLITE_OK) {
      why = "cannot use the index store " + shard.path + ": " + db.error();
      db.exec("ROLLBACK");
      return false;
    }
  }
  return true;
}

// Empties a store whose records are of another format, and marks it with kFormat.
bool startFormat(std::array<Shard, kShards>& shards, std::string& why) {
  Db& first = shards[0].writerDb;
  {
    Stmt get(first.db, "SELECT value FROM meta WHERE key = 'format'");
    if (get.ok() && sqlite3_step(get.st) == SQLITE_ROW && sqlite3_column_int(get.st, 0) == kFormat)
      return true;
  }
  if (!emptyStore(shards, why)) return false;
  // Written last: a search stopped on the way empties the store again.
  const std::string set =
      "INSERT OR REPLACE INTO meta(key, value) VALUES ('format', " + std::to_string(kFormat) + ")";
  if (first.exec(set.c_str()) != SQLITE_OK) {
    why = "cannot use the index store " + shards[0].path + ": " + first.error();
    return false;
  }
  return true;
}

// The wall clock's offset from the boot clock, `realNow` being the wall clock now.
std::int64_t bootNow() {
  struct timespec boot {};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return boot.tv_sec * 1000000000LL + boot.tv_nsec;
}

// The wall clock's offset from the boot clock, as `realNow` (the index's clock) reads
// it. The clocks are read one after the other, and a thread preempted between the
// reads would see the offset smaller by as long as it waited, which would look like a
// clock stepped back and empty the store: so the wall clock is read between two reads
// of the boot clock, again (a few times at most) until they lie within 1 ms, and the
// offset is taken from the first of the tightest pair, never smaller than the truth.
template <typename Now>
std::int64_t clockOffset(Now realNow) {
  constexpr std::int64_t kTight = 1'000'000;
  std::int64_t best = 0, bestSpan = INT64_MAX;
  for (int tries = 0; tries < 8 && bestSpan > kTight; ++tries) {
    const std::int64_t before = bootNow();
    const std::int64_t real = realNow();
    const std::int64_t span = bootNow() - before;
    if (span < bestSpan) {
      bestSpan = span;
      best = real - before;
    }
  }
  return best;
}

// The largest offset of the wall clock from the boot clock of the runs that recorded
// what the store holds, kept in the first shard: a store whose runs had a later
// offset than `offset`, the one now, is emptied (see the head of Index.cpp), and the
// offset now starts it again. Raised before any record of this run, so that a run
// stopped on the way still counts; `recordable` false when another run holds the store
// for longer than the wait (this run then records nothing). False with `why` set when
// the store cannot be used.
bool raiseClock(std::array<Shard, kShards>& shards, std::int64_t offset, bool& recordable,
                std::string& why) {
  constexpr std::int64_t kNewerNs = 1'000'000;  // a rise smaller than this is not written
  recordable = true;
  Db& first = shards[0].writerDb;
  std::optional<std::int64_t> kept;
  {
    Stmt get(first.db, "SELECT value FROM meta WHERE key = 'clock'");
    if (get.ok() && sqlite3_step(get.st) == SQLITE_ROW &&
        sqlite3_column_type(get.st, 0) == SQLITE_INTEGER)
      kept = sqlite3_column_int64(get.st, 0);
  }
  const bool stepped = kept && !recordsOutliveClock(*kept, offset);
  if (stepped && !emptyStore(shards, why)) return false;
  if (kept && !stepped && (offset <= *kept || offset - *kept < kNewerNs)) return true;
  // Raised to the larger of the two in one statement: another run may raise it at once.
  Stmt set(first.db, stepped ? "INSERT OR REPLACE INTO meta(key, value) VALUES ('clock', ?1)"
                             : "INSERT INTO meta(key, value) VALUES ('clock', ?1) ON CONFLICT(key) "
                               "DO UPDATE SET value = max(value, excluded.value)");
  int rc = set.ok() ? sqlite3_bind_int64(set.st, 1, offset) : sqlite3_errcode(first.db);
  if (rc == SQLITE_OK) rc = sqlite3_step(set.st);
  if (rc == SQLITE_DONE) return true;
  if ((rc & 0xff) == SQLITE_BUSY && !stepped) {
    recordable = false;
    return true;
  }
  why = "cannot use the index store " + shards[0].path + ": " + first.error();
  return false;
}

// Records the root in a store that has none yet, as its first run begins, so that
// --index-info can name the tree of a store whose first run never finished and
// --index-drop can find it. Without it (it cannot be written) the store's line names
// its file instead.
void noteRoot(Db& first, const std::string& root) {
  {
    Stmt has(first.db, "SELECT 1 FROM meta WHERE key = 'root'");
    if (!has.ok() || sqlite3_step(has.st) != SQLITE_DONE) return;  // there, or unreadable
  }
  Stmt put(first.db, "INSERT OR IGNORE INTO meta(key, value) VALUES ('root', ?1)");
  if (put.ok() && sqlite3_bind_text(put.st, 1, root.data(), static_cast<int>(root.size()),
                                    SQLITE_STATIC) == SQLITE_OK)
    sqlite3_step(put.st);
}

}  // namespace

bool openStore(IndexState& s, const std::string& name, std::string& why) {
  s.storePath = s.folder.file(name);
  for (size_t i = 0; i < kShards; ++i) s.shards[i].path = shardPath(s.storePath, i);
  // A new store's files are made at once, one thread each: making one takes a few ms
  // of the file system's own work (opening one that exists, a fraction of that).
  std::array<bool, kShards> opened{};
  std::array<std::string, kShards> whys;
  std::array<FileId, kShards> ids;
  const CheckedFolder& at = s.folder;
  {
    struct stat first {};
    const bool making = FileSystem::posix::statAtNoFollow(at.fd.get(), name.c_str(), first) != 0;
    // Room for every opener before the first starts: a vector that grew after a
    // start could throw with a thread running, unjoined.
    std::vector<std::thread> openers;
    bool threads = making;
    if (threads) {
      try {
        openers.reserve(kShards);
      } catch (...) { threads = false; }
    }
    for (size_t i = 1; i < kShards; ++i) {
      if (threads) {
        try {
          openers.emplace_back([&, i] {
            opened[i] = openShard(s.shards[i].writerDb, s.shards[i].path, at, ids[i], whys[i]);
          });
          continue;
        } catch (...) {
          // No thread (a limit on processes, or no memory for its start): here, in turn.
        }
      }
      opened[i] = openShard(s.shards[i].writerDb, s.shards[i].path, at, ids[i], whys[i]);
    }
    opened[0] = openShard(s.shards[0].writerDb, s.shards[0].path, at, ids[0], whys[0]);
    for (std::thread& t : openers) t.join();
  }
  for (size_t i = 0; i < kShards; ++i) {
    if (opened[i]) continue;
    for (Shard& each : s.shards) {
      sqlite3_close_v2(each.writerDb.db);
      each.writerDb.db = nullptr;
    }
    why = whys[i];
    if (why.empty()) {
      // A damaged store is of no use to anybody: the next search starts a new one.
      removeStoreFiles(s.storePath);
      why = "the index store " + s.storePath + " is damaged (removed)";
    }
    return false;
  }
  if (!startFormat(s.shards, why)) return false;
  {
    // What SQLite has open now (each shard's file, its log and shared memory since
    // the first read, and a journal while one is written) must be the files
    // checked: a file put in the place of one between its check and SQLite's open
    // is refused.
    std::vector<ExpectedFile> expected;
    for (size_t i = 0; i < kShards; ++i) {
      const std::string shardName = baseName(s.shards[i].path);
      expected.push_back({shardName, ids[i], true});
      for (const char* suffix : kSideSuffixes) {
        ExpectedFile f{shardName + suffix, {}, false};
        bool present = false;
        if (!checkStoreFile(at, f.name, present, f.id, why)) return false;
        if (present) expected.push_back(std::move(f));
      }
    }
    if (!openFilesAre(at, expected, why)) return false;
  }
  return true;
}

bool startClock(IndexState& s, bool& recordable, std::string& why) {
  return raiseClock(s.shards, clockOffset([&s] { return s.now(); }), recordable, why);
}

void noteRoot(IndexState& s) { noteRoot(s.shards[0].writerDb, s.resolved); }

bool holdsNoRecord(IndexState& s) {
  for (Shard& shard : s.shards) {
    Stmt any(shard.writerDb.db, "SELECT 1 FROM chunks LIMIT 1");
    if (!any.ok() || sqlite3_step(any.st) != SQLITE_DONE) return false;
  }
  return true;
}

}  // namespace swarmindex
