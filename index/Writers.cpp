#include "index/Writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "filesystem/FileReads.h"
#include "filesystem/UniqueFd.h"
#include "index/IndexState.h"

namespace swarmindex {

namespace {

namespace posix = FileSystem::posix;

// At most this many batches of a shard wait for its writer; a searcher that would add
// one more waits, so memory stays flat however many files are read.
constexpr size_t kQueuedBatches = 2;
// A directory's record is kept in chunks of about this many bytes (rows of their own,
// keyed by the directory and the chunk's number), so that a batch of a large
// directory's files rewrites at most its last chunk and adds new ones. Most
// directories' records fit in one, read with one row as before.
constexpr size_t kChunkBytes = 256 * 1024;
// A batch merges into a directory's last chunk while that chunk is this small or takes
// at most three times the batch's bytes of the directory; past that it starts a chunk
// of its own: a batch then writes at most about four times its own bytes.
constexpr size_t kSmallChunkBytes = 16 * 1024;

// The names in the directory open at `fd`; false when it cannot be listed whole.
bool listNames(FileSystem::UniqueFd fd, std::unordered_set<std::string>& names) {
  if (!fd) return false;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return false;  // `fd` closes it
  fd.release();                      // the stream's now
  bool ok = true;
  try {
    for (;;) {
      errno = 0;  // readdir's end leaves it; its failure sets it
      const struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        ok = errno == 0;
        break;
      }
      names.emplace(e->d_name);
    }
  } catch (...) { ok = false; }
  ::closedir(dir);
  return ok;
}

}  // namespace

void addRecords(IndexState& s, std::vector<std::pair<std::string, EncodedFile>>& records) {
  std::unique_lock<std::mutex> lock(s.pendingLock);
  if (s.closing || !s.recording.load(std::memory_order_relaxed)) {
    records.clear();
    return;
  }
  for (auto& [dirKey, file] : records) {
    Shard& shard = s.shards[shardOf(dirKey)];
    shard.pendingBytes += dirKey.size() + file.name.size() + file.bytes.size();
    shard.pending[std::move(dirKey)].push_back(std::move(file));
  }
  s.recorded.fetch_add(records.size(), std::memory_order_relaxed);
  records.clear();
  for (Shard& shard : s.shards) {
    if (shard.pendingBytes < s.batchBytes()) continue;
    s.pendingCv.wait(lock, [&] { return shard.queued.size() < kQueuedBatches || s.closing; });
    if (s.closing) return;
    shard.queued.push_back(std::move(shard.pending));
    shard.pending.clear();
    shard.pendingBytes = 0;
    s.pendingCv.notify_all();
  }
}

namespace {

// Stops recording for the rest of the search, keeping `why` when it is the writers'
// first failure; a damaged store (by `rc`) is removed when the index finishes.
void fail(IndexState& s, const std::string& why, int rc) {
  if (damaged(rc)) s.isDamaged.store(true, std::memory_order_relaxed);
  s.recording.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(s.pendingLock);
  if (s.failure.empty()) s.failure = why;
}

// Writes one batch of `shard`; false (with the failure kept) when recording has to stop.
// The last batch of the first shard records the store's root and last use.
bool commit(IndexState& s, Shard& shard, Batch& batch, bool last) {
  Db& writerDb = shard.writerDb;
  sqlite3* db = writerDb.db;
  int rc = writerDb.exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    fail(s,
         (rc & 0xff) == SQLITE_BUSY ? "the index store is busy: this search records nothing more"
                                    : "cannot write the index store: " + writerDb.error(),
         rc);
    return false;
  }
  Stmt all(db, "SELECT part, rec FROM chunks WHERE dir = ?1 ORDER BY part");
  Stmt lastOne(db, "SELECT part, rec FROM chunks WHERE dir = ?1 ORDER BY part DESC LIMIT 1");
  Stmt put(db, "INSERT OR REPLACE INTO chunks(dir, part, rec) VALUES (?1, ?2, ?3)");
  bool ok = all.ok() && lastOne.ok() && put.ok();
  bool tooLarge = false;
  auto store = [&](const std::string& key, sqlite3_int64 part, const std::string& rec) {
    if (!bindBytes(put.st, 1, key, false) || sqlite3_bind_int64(put.st, 2, part) != SQLITE_OK ||
        !bindBytes(put.st, 3, rec, true)) {
      tooLarge = true;
      sqlite3_reset(put.st);
      return false;
    }
    s.written.fetch_add(rec.size(), std::memory_order_relaxed);
    rc = sqlite3_step(put.st);
    sqlite3_reset(put.st);
    sqlite3_clear_bindings(put.st);
    return rc == SQLITE_DONE;
  };
  for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
    const std::string& key = it->first;
    std::vector<EncodedFile>& update = it->second;
    // The first batch of a directory in this search reads every chunk of its record
    // and lists the directory once: names gone from it leave the record (one that is
    // another file now keeps its old stamp, which no longer matches), as do the
    // parts that a later chunk or this batch replaces. Later batches of the
    // directory only merge into its last chunk: the directory's files seen since
    // were listed by this search's walk.
    const bool first = shard.settled.insert(key).second;
    const FileSystem::UniqueFd dir =
        posix::openDirectoryAt(AT_FDCWD, (s.resolved + "/" + key).c_str(), O_NOFOLLOW);
    const int dirFd = dir.get();
    Stamp stamp;
    if (dirFd >= 0) takeStamp(dirFd, "", false, stamp);
    // The chunks read, by number, their bytes copied: a statement's row lasts only
    // until its next step.
    std::vector<std::pair<sqlite3_int64, std::string>> chunks;
    Stmt& read = first ? all : lastOne;
    if (!bindBytes(read.st, 1, key, false)) {
      tooLarge = true;
      ok = false;
    }
    while (ok && (rc = sqlite3_step(read.st)) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(read.st, 1);
      chunks.emplace_back(sqlite3_column_int64(read.st, 0),
                          blob != nullptr ? std::string(static_cast<const char*>(blob),
                                                        sqlite3_column_bytes(read.st, 1))
                                          : std::string());
    }
    if (ok && rc != SQLITE_DONE) ok = false;
    sqlite3_reset(read.st);
    sqlite3_clear_bindings(read.st);
    std::unordered_set<std::string> listed;
    const bool known = ok && first && dirFd >= 0 && !chunks.empty() &&
                       listNames(FileSystem::UniqueFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)), listed);
    if (!ok) break;
    auto there = [&](std::string_view n) { return !known || listed.count(std::string(n)) != 0; };
    size_t newBytes = 0;
    for (const EncodedFile& f : update) newBytes += f.bytes.size();
    const bool ownChunk =
        !chunks.empty() && chunks.back().second.size() > std::max(kSmallChunkBytes, 3 * newBytes);
    // The chunks the batch does not merge into.
    const size_t before = chunks.size() - (chunks.empty() || ownChunk ? 0 : 1);
    // Names of a later chunk or of the batch: taken from there, not from earlier chunks.
    std::unordered_set<std::string> later;
    if (known) {
      for (const EncodedFile& f : update) later.insert(f.name);
      if (before < chunks.size()) {
        RecordView view;
        if (view.parse(chunks.back().second))
          for (const RecordView::File& f : view.files()) later.emplace(f.name);
      }
      std::vector<EncodedFile> none;
      for (size_t c = before; ok && c-- > 0;) {
        RecordView view;
        bool dropped = !view.parse(chunks[c].second);  // damaged: none of it is kept
        for (const RecordView::File& f : view.files()) {
          if (!there(f.name) || later.count(std::string(f.name)) != 0) dropped = true;
        }
        if (dropped) {
          std::string kept = merge(chunks[c].second, stamp, none, [&](std::string_view n) {
            return there(n) && later.count(std::string(n)) == 0;
          });
          ok = store(key, chunks[c].first, kept);
        }
        for (const RecordView::File& f : view.files()) later.emplace(f.name);
      }
      if (!ok) break;
    }
    // The last chunk, or a new one after it, takes the batch's files, split past
    // kChunkBytes into chunks numbered after it. The first chunk of a directory is
    // number 0 and stays while the directory has a record: a lookup that meets it
    // first knows there is no other.
    const sqlite3_int64 lastPart = chunks.empty() ? 0 : chunks.back().first + (ownChunk ? 1 : 0);
    std::vector<std::string> recs = mergeChunks(
        before < chunks.size() ? std::string_view(chunks.back().second) : std::string_view(), stamp,
        update, there, kChunkBytes);
    for (size_t k = 0; ok && k < recs.size(); ++k)
      ok = store(key, lastPart + static_cast<sqlite3_int64>(k), recs[k]);
  }
  if (ok && last && &shard == &s.shards[0]) {
    Stmt meta(db, "INSERT OR REPLACE INTO meta(key, value) VALUES ('root', ?1), ('used', ?2)");
    ok = meta.ok();
    if (ok) {
      if (!bindBytes(meta.st, 1, s.resolved, false) ||
          sqlite3_bind_int64(meta.st, 2, static_cast<sqlite3_int64>(::time(nullptr))) !=
              SQLITE_OK) {
        tooLarge = true;
        ok = false;
      } else {
        rc = sqlite3_step(meta.st);
        ok = rc == SQLITE_DONE;
      }
    }
  }
  if (ok) {
    rc = writerDb.exec("COMMIT");
    ok = rc == SQLITE_OK;
  }
  if (!ok) {
    const int code = sqlite3_errcode(db);
    const std::string why = tooLarge ? "cannot write the index store: a record it cannot take"
                                     : "cannot write the index store: " + writerDb.error();
    writerDb.exec("ROLLBACK");
    fail(s, why, code);
  }
  return ok;
}

// commit, for the writer's loop: a batch that runs out of memory is rolled back and
// recording stops, without allocating.
void commitOrStop(IndexState& s, Shard& shard, Batch& batch, bool last) noexcept {
  try {
    commit(s, shard, batch, last);
  } catch (...) {
    // Its statements are gone by now; SQLite answers failures with codes, not throws.
    shard.writerDb.exec("ROLLBACK");
    s.recording.store(false, std::memory_order_relaxed);
    s.outOfMemory.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void writeLoop(IndexState& s, Shard& shard) {
  std::unique_lock<std::mutex> lock(s.pendingLock);
  for (;;) {
    s.pendingCv.wait(lock, [&] { return !shard.queued.empty() || s.closing; });
    if (shard.queued.empty()) {
      // The end: what is pending is the last batch, with the store's last use.
      Batch last = std::move(shard.pending);
      shard.pending.clear();
      lock.unlock();
      if (s.recording.load(std::memory_order_relaxed)) commitOrStop(s, shard, last, true);
      // Closed here, so that the shards' logs are checkpointed into their files at
      // once (the read connections are gone by now).
      sqlite3_close_v2(shard.writerDb.db);
      shard.writerDb.db = nullptr;
      return;
    }
    Batch batch = std::move(shard.queued.front());
    shard.queued.pop_front();
    s.pendingCv.notify_all();
    lock.unlock();
    // Once recording stops, what is queued is only drained, so that no searcher waits
    // on a full queue.
    if (s.recording.load(std::memory_order_relaxed)) commitOrStop(s, shard, batch, false);
    lock.lock();
  }
}

}  // namespace swarmindex
