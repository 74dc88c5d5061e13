#include "index/Index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystem/RemoteFileSystem.h"
#include "index/Folder.h"
#include "index/Record.h"
#include "index/Trust.h"

// How a file comes to be trusted. A searcher that reads a file whole takes its stamp
// (fstat) before the first read and again after the last; the file is recorded only
// when both agree and the stamp's mtime and ctime are at least the gap G older than
// the moment before the first stamp. A later write changes the ctime to a time
// later than that, which a later stamp shows, however the writer sets the mtime.
// G is the file system's timestamp granularity with room to spare (gapFor, Trust.h):
// 20 ms where times are kept to the nanosecond by a clock we share, 2 s elsewhere and
// for a stamp whose times both lack nanoseconds (ext4 with 128-byte inodes keeps whole
// seconds under the same type). On network file systems the times come from the
// server's clock, which may run behind ours: a file written there a moment ago could
// look 2 s old, be trusted, and be written again within the same tick unseen.
// Measuring the difference would take a write on the server, in the searched tree;
// instead G is an hour there, which no clock we can still talk to is off by. Stamps
// there are taken with AT_STATX_FORCE_SYNC, as an open would revalidate. A file system
// whose change time the kernel does not keep (vfat, exfat, ntfs, a virtual machine's
// shared folder: there the change time is a stored creation or modification time, read
// back as it was once the inode is evicted, or the host's to set) cannot show a write
// whose writer set the mtime back, however old the stamp: trusting only old stamps would
// not help, so nothing is recorded there. Nor is a time that does not fit in 64 bits of nanoseconds (past 2262).
//
// A store through a shared mapping moves the times only at the write fault of a clean
// page; later stores to the page while it is dirty change bytes, not the stamp. So
// before a file on a disk file system of ours is read to be recorded, its dirty pages
// are written back (sync_file_range, no cache flush: under a microsecond on a clean
// file, less than its fstat): any store during the read or after it faults and moves
// the times. Where that cannot be done through the file we hold (overlay, whose pages
// are the lower file's, and file systems of other types), G is at least the kernel's
// writeback expiry plus its interval plus 10 s (/proc/sys/vm), by when a page dirtied
// at the stamp's time has been written back; with periodic writeback off nothing is
// recorded there. (An overlay whose upper layer is a tmpfs never writes back; its
// statfs says overlay whatever the layer, so that case is not told apart.) tmpfs and ramfs never write pages back: nothing is recorded there,
// and records found there are not used.
//
// The gaps hold while the wall clock only goes forward. Each run keeps the clock's
// offset from the boot clock (which no one sets) in the store, the largest one any run
// had; a run that finds the offset now earlier than that (the clock was stepped back,
// or the machine booted with a clock behind) empties the store before it uses it: a
// write after the step could take a time that a record holds.
//
// The walk's filter looks up the directory's record once per directory and, per
// matching name, takes the file's stamp relative to the directory's descriptor: a
// file whose stamp equals the recorded one and whose trigram filter lacks one of the
// text's trigrams cannot hold the text and is not searched.
//
// The store is kShards SQLite files, each directory's record in the one its key's
// hash names, each file with a writer thread of its own: one writer could not keep
// up with the searchers of a first search. Each session gathers its recorded files
// (each one's part of its record already encoded) and hands them, kSessionBatchBytes
// at a time and when it goes, to the pending batch of their shard; a batch past
// kBatchBytes goes to the shard's writer, which merges each directory's files into
// its record in one transaction. At most kQueuedBatches wait for a writer; a searcher
// that would add one more waits, so memory stays flat however many files are read.
//
// A record is kept in chunks of at most about kChunkBytes, one row each, so that what
// a batch writes grows with the batch and not with its directory: a batch merges
// into a directory's last chunk, or starts one, and leaves the others alone. The
// first batch of a directory in a search also lists the directory once and rewrites
// the chunks that hold names gone or files the batch replaces. A name may then be in
// more than one chunk for a while (a file recorded again by a later batch of the
// same search); a lookup takes the latest chunk's, though any whose stamp still
// equals the file's is true. A lookup of a record of many chunks keeps only each
// file's stamp and the filter's answer for the text, by name, as it reads the chunks.

namespace swarmindex {

namespace {

constexpr std::uint64_t kLargestFile = 16 * 1024 * 1024;  // larger ones are split: not recorded
constexpr size_t kShards = 4;
// Read connections per shard at most (each takes two descriptors: the file and its log).
constexpr size_t kReaders = 6;
// The descriptors the index holds at most: each writer's file, log and shared memory,
// and the readers'. Below kLeastDescriptors of the process's limit the search keeps
// them for its own opens: it lists directories and reads files with what is left,
// and a directory it cannot open is lost to it.
constexpr size_t kIndexDescriptors = kShards * 3 + kShards * kReaders * 2;
constexpr std::uint64_t kLeastDescriptors = 256;
static_assert(kIndexDescriptors * 4 <= kLeastDescriptors);
constexpr size_t kBatchBytes = 1024 * 1024;
constexpr size_t kQueuedBatches = 2;
constexpr size_t kSessionBatchBytes = 256 * 1024;
// A directory's record is kept in chunks of about this many bytes (rows of their own,
// keyed by the directory and the chunk's number), so that a batch of a large
// directory's files rewrites at most its last chunk and adds new ones. Most
// directories' records fit in one, read with one row as before.
constexpr size_t kChunkBytes = 256 * 1024;
// A batch merges into a directory's last chunk while that chunk is this small or takes
// at most three times the batch's bytes of the directory; past that it starts a chunk
// of its own: a batch then writes at most about four times its own bytes.
constexpr size_t kSmallChunkBytes = 16 * 1024;
// The filter steps aside once it has been asked about this many files and ruled out
// fewer than three quarters of them: a lookup and a stamp cost about what reading a
// small file costs, so the index must spare most reads to gain. A text that it rules
// out in fewer than a quarter of the files (one of common trigrams) is seen sooner.
constexpr std::uint64_t kBypassAfter = 4096;
constexpr std::uint64_t kBypassEarlyAfter = 512;
constexpr int kBusyMs = 1000;

FsKind kindOf(int fd) { return fileSystemKindOf(fd); }

// The stamp of `name` in the directory `dirFd` (or of `dirFd` itself for an empty
// name), not following a link; false when it cannot be had or its times do not fit.
bool takeStamp(int dirFd, const char* name, bool network, Stamp& out) {
  const bool self = name[0] == '\0';
  if (network) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | (self ? AT_EMPTY_PATH : 0);
    if (::statx(dirFd, name, flags, STATX_BASIC_STATS, &sx) != 0) return false;
    return stampFrom(sx, out);
  }
  struct stat st {};
  if ((self ? ::fstat(dirFd, &st) : ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW)) != 0)
    return false;
  return stampFrom(st, out);
}

// Whether records on a file system of `kind` are never trusted, whatever their stamps.
bool neverTrusted(FsKind kind) { return kind == FsKind::unkept || kind == FsKind::memory; }

// A hash of the path of `name` in the directory `dirKey`.
std::uint64_t pathHash(std::string_view dirKey, std::string_view name) {
  return hashOf(name, hashOf("\xff", hashOf(dirKey)));
}

std::int64_t systemNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Owns one SQLite connection.
struct Db {
  sqlite3* db = nullptr;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { sqlite3_close_v2(db); }
  std::string error() const { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }
  int exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// Owns one prepared statement.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st); }
  bool ok() const { return st != nullptr; }
};

bool damaged(int rc) {
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

int openDb(Db& d, const std::string& path, bool readOnly) {
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &d.db, flags, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(d.db, kBusyMs);
  return rc;
}

// The file of shard `shard` of the store whose first file is `path`.
std::string shardPath(const std::string& path, size_t shard) {
  return shard == 0 ? path : path + "." + std::to_string(shard);
}

// The shard that holds the record of the directory `key`: the same in every run.
size_t shardOf(std::string_view key) { return pathHash(key, "") % kShards; }

// What SQLite adds to a shard file's name for the files it keeps beside it: the
// write-ahead log, its shared memory, and a rollback journal. Each is checked as the
// shard file is, and removed with it.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

// Removes every file of the store whose first file is `path`: 0, or the errno of the
// first file's removal.
int removeStoreFiles(const std::string& path) {
  int first = 0;
  for (size_t shard = 0; shard < kShards; ++shard) {
    const std::string file = shardPath(path, shard);
    if (::unlink(file.c_str()) != 0 && shard == 0) first = errno;
    for (const char* suffix : kSideSuffixes) ::unlink((file + suffix).c_str());
  }
  return first;
}

// A read connection of one shard with its lookup, kept in a pool.
struct Reader {
  Db db;
  std::unique_ptr<Stmt> lookup;
};

// Files recorded and not yet committed, by their directory's key.
using Batch = std::map<std::string, std::vector<EncodedFile>>;

// Binds `bytes` to parameter `i` of `st`, as text or as a blob, SQLite keeping no
// copy (the bytes must outlive the step); false when SQLite will not take them
// (past its length limit, or no memory).
bool bindBytes(sqlite3_stmt* st, int i, std::string_view bytes, bool blob) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const int n = static_cast<int>(bytes.size());
  return (blob ? sqlite3_bind_blob(st, i, bytes.data(), n, SQLITE_STATIC)
               : sqlite3_bind_text(st, i, bytes.data(), n, SQLITE_STATIC)) == SQLITE_OK;
}

// The names in the directory open at `fd` (a descriptor it takes over and closes);
// false when it cannot be listed whole.
bool listNames(int fd, std::unordered_set<std::string>& names) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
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
  } catch (...) {
    ok = false;
  }
  ::closedir(dir);
  return ok;
}

class Filter;
class Recorder;

}  // namespace

struct Index::State {
  Settings settings;
  std::string prefix;    // the root as paths begin with it, ending in "/"
  std::string resolved;  // the root's resolved path
  std::uint64_t rootDevice = 0;  // the base of the devices in the records (see Record.h)
  CheckedFolder folder;   // where the store lives, held open
  std::string storePath;  // the first shard's file
  std::vector<std::uint32_t> query;  // the text's folded trigrams

  // One file of the store, with its writer.
  struct Shard {
    Db writerDb;
    std::string path;
    std::vector<std::unique_ptr<Reader>> readers;  // idle ones; under readersLock
    size_t readerCount = 0;                        // idle or lent; under readersLock
    std::condition_variable readerFree;  // a reader of this shard went back at its bound
    Batch pending;                                 // under pendingLock, as the rest
    size_t pendingBytes = 0;
    std::deque<Batch> queued;
    std::thread writer;
    // The directories whose chunks this search's writer has read whole and cleared
    // of names gone (see commit): once a search. The writer's alone.
    std::unordered_set<std::string> settled;
  };
  std::array<Shard, kShards> shards;

  std::mutex fsLock;
  std::unordered_map<std::uint64_t, FsKind> fsKinds;  // by device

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

  void tally(std::uint64_t a, std::uint64_t r) {
    const std::uint64_t all = asked.fetch_add(a, std::memory_order_relaxed) + a;
    const std::uint64_t out = ruledOut.fetch_add(r, std::memory_order_relaxed) + r;
    const bool few = (all >= kBypassAfter && out * 4 < all * 3) ||
                     (all >= kBypassEarlyAfter && out * 4 < all);
    if (few && !bypassed.exchange(true)) {
      // The files found early from now on are not read to their end only to be
      // recorded: they are not recorded at all.
      recording.store(false, std::memory_order_relaxed);
    }
  }

  FsKind kindFor(std::uint64_t dev, int fd) {
    {
      std::lock_guard<std::mutex> lock(fsLock);
      auto it = fsKinds.find(dev);
      if (it != fsKinds.end()) return it->second;
    }
    const FsKind k = settings.fileSystemKind ? settings.fileSystemKind(fd) : kindOf(fd);
    std::lock_guard<std::mutex> lock(fsLock);
    fsKinds.emplace(dev, k);
    return k;
  }

  // The record of the directory `key`, read in place through a pooled connection
  // that it holds until it goes; empty when there is none or it cannot be read.
  struct Lookup;
  std::unique_ptr<Lookup> lookup(const std::string& key);
  // Moves a session's records (directory key, file) into the pending batches.
  void add(std::vector<std::pair<std::string, EncodedFile>>& records);
  void writeLoop(Shard& shard);
  // Writes one batch of `shard`; false (with `failure` set) when recording has to stop.
  // The last batch of the first shard records the store's root and last use.
  bool commit(Shard& shard, Batch& batch, bool last);
  // commit, for the writer's loop: a batch that runs out of memory is rolled back and
  // recording stops, without allocating.
  void commitOrStop(Shard& shard, Batch& batch, bool last) noexcept;
  void fail(const std::string& why, int rc);
};

// A record read in place: the connection whose statement holds its bytes, lent from
// its shard's pool until the lookup goes.
struct Index::State::Lookup {
  Index::State& s;
  Shard& shard;
  std::unique_ptr<Reader> reader;  // null when it could not be opened
  bool placed = false;             // holds one of its shard's places (kReaders)
  // What a lookup needs of a recorded file: its stamp, and whether its filter lets
  // every trigram of the text through.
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
  bool mayHold(const RecordView::File& f) const {
    for (std::uint32_t t : s.query)
      if (!f.mayContain(t)) return false;
    return true;
  }
  // The file of that name in the latest chunk that has one; false when none is recorded.
  bool find(const std::string& name, Hit& hit) const {
    if (const RecordView::File* f = only.find(name)) {
      hit = {f->stamp, mayHold(*f)};
      return true;
    }
    auto it = byName.find(name);
    if (it == byName.end()) return false;
    hit = it->second;
    return true;
  }
  // Takes the files of a chunk older than those taken so far (the view's bytes need
  // not outlive the call).
  void take(const RecordView& chunk) {
    for (const RecordView::File& f : chunk.files())
      byName.try_emplace(std::string(f.name), Hit{f.stamp, mayHold(f)});
  }
  bool empty() const { return only.empty() && byName.empty(); }
  Lookup(Index::State& s, Shard& shard) : s(s), shard(shard) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (reader && reader->lookup) {
      sqlite3_reset(reader->lookup->st);
      sqlite3_clear_bindings(reader->lookup->st);
    }
    if (!placed) return;
    {
      std::lock_guard<std::mutex> lock(s.readersLock);
      bool kept = false;
      if (reader && reader->lookup) {
        try {
          shard.readers.push_back(std::move(reader));
          kept = true;
        } catch (...) {
          // No room in the pool: the connection closes.
        }
      }
      if (!kept) --shard.readerCount;
    }
    shard.readerFree.notify_one();
  }
};

namespace {

class FilterScope final : public IFileFilter::Directory {
 public:
  // The directory's record is looked up at the first question: a directory with no
  // matching file costs nothing.
  FilterScope(Index::State& s, std::string key, int dirFd)
      : s_(s), key_(std::move(key)), dirFd_(dirFd) {}
  ~FilterScope() override { s_.tally(asked_, ruledOut_); }
  FilterScope(const FilterScope&) = delete;
  FilterScope& operator=(const FilterScope&) = delete;

  bool mustSearch(std::string_view name) noexcept override {
    try {
      return ask(name);
    } catch (...) {
      return true;  // no memory for the name: searched
    }
  }

 private:
  Index::State& s_;
  std::string key_;
  std::unique_ptr<Index::State::Lookup> rec_;
  int dirFd_;
  bool network_ = false;
  std::string name_;
  std::uint64_t asked_ = 0, ruledOut_ = 0;
  bool looked_ = false;

  bool ask(std::string_view name) {
    if (!looked_) lookUp();
    if (!rec_) return true;
    name_.assign(name);
    Index::State::Lookup::Hit f;
    if (!rec_->find(name_, f)) return true;
    ++asked_;  // the files the index knows: a new store never steps aside
    Stamp now;
    if (!takeStamp(dirFd_, name_.c_str(), network_, now) || !(now == f.stamp) ||
        !S_ISREG(now.mode) || now.size > kLargestFile)
      return true;
    if (!f.mayHold) {
      ++ruledOut_;
      return false;
    }
    try {
      const std::uint64_t h = pathHash(key_, name_);
      auto& shard = s_.knownShard(h);
      std::lock_guard<std::mutex> lock(shard.lock);
      shard.hashes.insert(h);
      s_.anyKnown.store(true, std::memory_order_release);
    } catch (...) {
      // Not remembered: it is recorded again, which costs only time.
    }
    return true;
  }

  void lookUp() noexcept {
    looked_ = true;
    try {
      rec_ = s_.lookup(key_);
      if (rec_ && rec_->empty()) rec_.reset();
      Stamp dir;
      if (rec_ && !takeStamp(dirFd_, "", false, dir)) rec_.reset();
      if (rec_) {
        const FsKind kind = s_.kindFor(dir.dev, dirFd_);
        if (neverTrusted(kind)) rec_.reset();
        network_ = kind == FsKind::network;
      }
    } catch (...) {
      rec_.reset();  // no memory: every file is searched
    }
  }
};

class Filter final : public IFileFilter {
 public:
  explicit Filter(Index::State& s) : s_(s) {}
  std::unique_ptr<Directory> enter(const std::string& dirPath, int dirFd) override {
    try {
      if (s_.knowsNothing || s_.bypassed.load(std::memory_order_relaxed)) return nullptr;
      if (dirPath.compare(0, s_.prefix.size(), s_.prefix) != 0) return nullptr;
      return std::make_unique<FilterScope>(s_, dirPath.substr(s_.prefix.size()), dirFd);
    } catch (...) {
      return nullptr;  // no memory: every file is searched
    }
  }

 private:
  Index::State& s_;
};

// One searcher's recording: the trigram filter of the file being read, built as its
// bytes pass (see FilterBuilder), and the file's stamp before the first read.
class RecordingSession final : public IFileRecorder::Session {
 public:
  explicit RecordingSession(Index::State& s) : s_(s) {}
  ~RecordingSession() override { flush(); }
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  bool start(const std::string& path, int fd) override {
    active_ = false;
    if (!s_.recording.load(std::memory_order_relaxed)) return false;
    if (path.compare(0, s_.prefix.size(), s_.prefix) != 0) return false;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash < s_.prefix.size() - 1 || slash + 1 == path.size())
      return false;
    if (s_.anyKnown.load(std::memory_order_acquire)) {
      const std::uint64_t h = pathHash(std::string_view(path).substr(s_.prefix.size(),
                                                                     slash + 1 - s_.prefix.size()),
                                       std::string_view(path).substr(slash + 1));
      auto& shard = s_.knownShard(h);
      std::lock_guard<std::mutex> lock(shard.lock);
      if (shard.hashes.count(h) != 0) return false;
    }
    const std::int64_t now = s_.now();
    if (!takeStamp(fd, "", false, before_)) return false;
    if (!kindKnown_ || before_.dev != kindDev_) {
      kind_ = s_.kindFor(before_.dev, fd);
      kindDev_ = before_.dev;
      kindKnown_ = true;
    }
    if (neverTrusted(kind_)) return false;
    network_ = kind_ == FsKind::network;
    if (network_ && !takeStamp(fd, "", true, before_)) return false;
    if (!S_ISREG(before_.mode) || before_.size > kLargestFile) return false;
    const std::optional<std::int64_t> gap =
        gapFor(kind_, before_.mtimeNs, before_.ctimeNs, s_.settle);
    if (!gap || before_.mtimeNs > now - *gap || before_.ctimeNs > now - *gap) return false;
    // Its pages clean before the first read: a store through a mapping from now on
    // faults and moves the times, which the stamp after the last read shows. Between
    // the stamp above and this, a store to a clean page moved them too; one to a page
    // dirty already is written back here and read below.
    if (kind_ == FsKind::fine &&
        ::sync_file_range(fd, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      return false;
    try {
      dirKey_.assign(path, s_.prefix.size(), slash + 1 - s_.prefix.size());
      name_.assign(path, slash + 1);
      builder_.start(before_.size);
    } catch (...) {
      return false;
    }
    total_ = 0;
    active_ = true;
    return true;
  }

  void add(const char* data, size_t size) override {
    if (!active_) return;
    total_ += size;
    builder_.add(data, size);
  }

  void finish(int fd, bool whole) override {
    if (!active_) return;
    active_ = false;
    Stamp after;
    if (!whole || total_ != before_.size || !takeStamp(fd, "", network_, after) ||
        !(after == before_))
      return;
    try {
      // A filter of up to the file's own size (at least 1 KiB); a file with more
      // trigrams (random bytes) is recorded without one: it is always searched, and not
      // read again only to learn that.
      std::optional<TrigramFilter> filter =
          builder_.finish(std::max<size_t>(1024, static_cast<size_t>(before_.size)));
      EncodedFile f =
          encodeFile(FileRecord{name_, before_, filter ? std::move(*filter) : TrigramFilter{}},
                     s_.rootDevice);
      batchBytes_ += dirKey_.size() + f.name.size() + f.bytes.size();
      batch_.emplace_back(dirKey_, std::move(f));
      if (batchBytes_ >= std::min(kSessionBatchBytes, s_.batchBytes())) flush();
    } catch (...) {
      // No memory for the record: the file is simply not known next time.
    }
  }

 private:
  Index::State& s_;
  FilterBuilder builder_;
  Stamp before_;
  bool network_ = false;
  bool active_ = false;
  std::uint64_t total_ = 0;  // bytes added
  std::string dirKey_, name_;
  FsKind kind_ = FsKind::coarse;  // of the device kindDev_, once kindKnown_
  std::uint64_t kindDev_ = 0;
  bool kindKnown_ = false;
  // Files recorded by this session and not yet handed to the index's batch: taken
  // over past kSessionBatchBytes and when the session goes.
  std::vector<std::pair<std::string, EncodedFile>> batch_;
  size_t batchBytes_ = 0;

  void flush() noexcept {
    if (batch_.empty()) return;
    try {
      s_.add(batch_);
    } catch (...) {
      batch_.clear();  // no memory: these files are not known next time
    }
    batchBytes_ = 0;
  }
};

class Recorder final : public IFileRecorder {
 public:
  explicit Recorder(Index::State& s) : s_(s) {}
  std::unique_ptr<IFileRecorder::Session> session() override {
    return std::make_unique<RecordingSession>(s_);
  }

 private:
  Index::State& s_;
};

}  // namespace

std::unique_ptr<Index::State::Lookup> Index::State::lookup(const std::string& key) {
  Shard& shard = shards[shardOf(key)];
  auto out = std::make_unique<Lookup>(*this, shard);
  {
    // At most kReaders connections a shard, each holding descriptors that the
    // search's own opens would otherwise have: a lookup past them waits for one to
    // come back (a lookup lasts one directory's listing), but not for long: the
    // holders may be stuck on a file system that does not answer, and a directory
    // without its record is only searched as without the index.
    std::unique_lock<std::mutex> lock(readersLock);
    const auto free = [&] { return !shard.readers.empty() || shard.readerCount < kReaders; };
    if (!free() && settings.onReaderWait) settings.onReaderWait();
    const std::chrono::milliseconds wait = settings.readerWait.count() > 0
                                               ? settings.readerWait
                                               : std::chrono::milliseconds(100);
    if (!shard.readerFree.wait_for(lock, wait, free)) return nullptr;
    if (!shard.readers.empty()) {
      out->reader = std::move(shard.readers.back());
      shard.readers.pop_back();
    } else {
      ++shard.readerCount;  // given back, or its place, when `out` goes
    }
    out->placed = true;
  }
  if (!out->reader) {
    auto r = std::make_unique<Reader>();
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
    out->reader = std::move(r);
  }
  sqlite3_stmt* st = out->reader->lookup->st;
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
    const std::string_view bytes = blob != nullptr
                                       ? std::string_view(static_cast<const char*>(blob), n)
                                       : std::string_view();
    // The first chunk, number 0, met first: the only one, read in place while the
    // statement holds its row.
    if (first && sqlite3_column_int64(st, 0) == 0) {
      out->only.parse(bytes, rootDevice);
      return out;
    }
    first = false;
    // A damaged chunk is left out: its files are searched, or found in an older chunk
    // whose stamps still hold.
    if (chunk.parse(bytes, rootDevice)) out->take(chunk);
  }
  if (damaged(rc)) isDamaged.store(true, std::memory_order_relaxed);
  return out;
}

void Index::State::add(std::vector<std::pair<std::string, EncodedFile>>& records) {
  std::unique_lock<std::mutex> lock(pendingLock);
  if (closing || !recording.load(std::memory_order_relaxed)) {
    records.clear();
    return;
  }
  for (auto& [dirKey, file] : records) {
    Shard& shard = shards[shardOf(dirKey)];
    shard.pendingBytes += dirKey.size() + file.name.size() + file.bytes.size();
    shard.pending[std::move(dirKey)].push_back(std::move(file));
  }
  recorded.fetch_add(records.size(), std::memory_order_relaxed);
  records.clear();
  for (Shard& shard : shards) {
    if (shard.pendingBytes < batchBytes()) continue;
    pendingCv.wait(lock, [&] { return shard.queued.size() < kQueuedBatches || closing; });
    if (closing) return;
    shard.queued.push_back(std::move(shard.pending));
    shard.pending.clear();
    shard.pendingBytes = 0;
    pendingCv.notify_all();
  }
}

void Index::State::fail(const std::string& why, int rc) {
  if (damaged(rc)) isDamaged.store(true, std::memory_order_relaxed);
  recording.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(pendingLock);
  if (failure.empty()) failure = why;
}

bool Index::State::commit(Shard& shard, Batch& batch, bool last) {
  Db& writerDb = shard.writerDb;
  sqlite3* db = writerDb.db;
  int rc = writerDb.exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    fail((rc & 0xff) == SQLITE_BUSY ? "the index store is busy: this search records nothing more"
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
    written.fetch_add(rec.size(), std::memory_order_relaxed);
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
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } dir{::open((resolved + "/" + key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY)};
    const int dirFd = dir.fd;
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
                       listNames(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0), listed);
    if (!ok) break;
    auto there = [&](std::string_view n) { return !known || listed.count(std::string(n)) != 0; };
    size_t newBytes = 0;
    for (const EncodedFile& f : update) newBytes += f.bytes.size();
    const bool ownChunk =
        !chunks.empty() &&
        chunks.back().second.size() > std::max(kSmallChunkBytes, 3 * newBytes);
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
    const sqlite3_int64 lastPart =
        chunks.empty() ? 0 : chunks.back().first + (ownChunk ? 1 : 0);
    std::vector<std::string> recs =
        mergeChunks(before < chunks.size() ? std::string_view(chunks.back().second)
                                           : std::string_view(),
                    stamp, update, there, kChunkBytes);
    for (size_t k = 0; ok && k < recs.size(); ++k)
      ok = store(key, lastPart + static_cast<sqlite3_int64>(k), recs[k]);
  }
  if (ok && last && &shard == &shards[0]) {
    Stmt meta(db, "INSERT OR REPLACE INTO meta(key, value) VALUES ('root', ?1), ('used', ?2)");
    ok = meta.ok();
    if (ok) {
      if (!bindBytes(meta.st, 1, resolved, false) ||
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
    fail(why, code);
  }
  return ok;
}

void Index::State::commitOrStop(Shard& shard, Batch& batch, bool last) noexcept {
  try {
    commit(shard, batch, last);
  } catch (...) {
    // Its statements are gone by now; SQLite answers failures with codes, not throws.
    shard.writerDb.exec("ROLLBACK");
    recording.store(false, std::memory_order_relaxed);
    outOfMemory.store(true, std::memory_order_relaxed);
  }
}

void Index::State::writeLoop(Shard& shard) {
  std::unique_lock<std::mutex> lock(pendingLock);
  for (;;) {
    pendingCv.wait(lock, [&] { return !shard.queued.empty() || closing; });
    if (shard.queued.empty()) {
      // The end: what is pending is the last batch, with the store's last use.
      Batch last = std::move(shard.pending);
      shard.pending.clear();
      lock.unlock();
      if (recording.load(std::memory_order_relaxed)) commitOrStop(shard, last, true);
      // Closed here, so that the shards' logs are checkpointed into their files at
      // once (the read connections are gone by now).
      sqlite3_close_v2(shard.writerDb.db);
      shard.writerDb.db = nullptr;
      return;
    }
    Batch batch = std::move(shard.queued.front());
    shard.queued.pop_front();
    pendingCv.notify_all();
    lock.unlock();
    // Once recording stops, what is queued is only drained, so that no searcher waits
    // on a full queue.
    if (recording.load(std::memory_order_relaxed)) commitOrStop(shard, batch, false);
    lock.lock();
  }
}

Index::Index(std::unique_ptr<State> state) : s_(std::move(state)) {}

Index::~Index() {
  try {
    finish();
  } catch (...) {
    // No memory for the line it would say: the writers have ended all the same.
  }
}

namespace {

// The name of the file `path` in its folder.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Opens, making them when needed, the file of one shard and its writer's connection.
// Every file SQLite will open for it (the shard's file, its log, its shared memory
// and a journal a crash left) is checked first in the checked folder: absent, or a
// regular file of ours that nobody else may write; a log or a journal that another
// user could have written would be taken as ours, its pages put into our file. `id`
// gets the shard file's identity. False with `why` set when it cannot be used, or
// with `why` empty when it is damaged.
bool openShard(Index::State::Shard& shard, const CheckedFolder& folder, FileId& id,
               std::string& why) {
  const std::string name = baseName(shard.path);
  for (const char* suffix : kSideSuffixes) {
    bool present = false;
    FileId unused;
    if (!checkStoreFile(folder, name + suffix, present, unused, why)) return false;
  }
  // Made here, so that it is ours and 0600 before SQLite opens it (its journal files
  // take the store's mode).
  const int fd =
      ::openat(folder.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot open the index store " + shard.path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool mine = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && S_ISREG(st.st_mode) &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (mine && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  ::close(fd);
  if (!mine) {
    why = "the index store " + shard.path + " is not a file of ours";
    return false;
  }
  id = {st.st_dev, st.st_ino};
  Db& db = shard.writerDb;
  int rc = openDb(db, shard.path, false);
  // Pages of 2 KiB (taken by a new store only): a record's last page is on average
  // half empty, which 16 KiB pages made 40% of a store of small files and 4 KiB pages
  // 11%; each page is written twice (the log, then the file), in calls of its own,
  // which made 1 KiB pages a quarter slower to write than 4 KiB.
  if (rc == SQLITE_OK) rc = db.exec("PRAGMA page_size=2048");
  if (rc == SQLITE_OK) rc = db.exec("PRAGMA journal_mode=WAL");
  // No waiting for the disk: a store that a crash of the system leaves behind holds
  // only records that were once true (each one checksummed), and a record counts only
  // while the stamps in it equal the files' stamps now.
  if (rc == SQLITE_OK) rc = db.exec("PRAGMA synchronous=OFF");
  // The records live in a table with row ids, not one WITHOUT ROWID: those keep
  // each row in the key's b-tree, where rows of many KiB make every insert move
  // large cells; with row ids the key's index holds only the paths and chunk numbers.
  if (rc == SQLITE_OK)
    rc = db.exec(
        "CREATE TABLE IF NOT EXISTS chunks(dir TEXT, part INTEGER, rec BLOB, "
        "PRIMARY KEY(dir, part));"
        "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value)");
  if (rc == SQLITE_OK) {
    Stmt probe(db.db, "SELECT count(*) FROM meta");
    rc = probe.ok() ? sqlite3_step(probe.st) : sqlite3_errcode(db.db);
    if (rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) return true;
  const int code = db.db != nullptr ? sqlite3_extended_errcode(db.db) : rc;
  why = damaged(code) || damaged(rc) ? ""
                                     : "cannot use the index store " + shard.path + ": " +
                                           db.error();
  return false;
}

// The records' format, kept in the first shard: a store whose records are of an
// older format (never valid now) is emptied once, so that none lingers unused.
constexpr int kFormat = 5;

// Removes every record of every shard; false with `why` set when it cannot.
bool emptyStore(std::array<Index::State::Shard, kShards>& shards, std::string& why) {
  for (Index::State::Shard& shard : shards) {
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

bool startFormat(std::array<Index::State::Shard, kShards>& shards, std::string& why) {
  Db& first = shards[0].writerDb;
  {
    Stmt get(first.db, "SELECT value FROM meta WHERE key = 'format'");
    if (get.ok() && sqlite3_step(get.st) == SQLITE_ROW &&
        sqlite3_column_int(get.st, 0) == kFormat)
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
std::int64_t clockOffset(std::int64_t realNow) {
  struct timespec boot {};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return realNow - (boot.tv_sec * 1000000000LL + boot.tv_nsec);
}

// The largest offset of the wall clock from the boot clock of the runs that recorded
// what the store holds, kept in the first shard: a store whose runs had a later
// offset than `offset`, the one now, is emptied (see the head of this file), and the
// offset now starts it again. Raised before any record of this run, so that a run
// stopped on the way still counts; `recordable` false when another run holds the store
// for longer than the wait (this run then records nothing). False with `why` set when
// the store cannot be used.
bool startClock(std::array<Index::State::Shard, kShards>& shards, std::int64_t offset,
                bool& recordable, std::string& why) {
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

std::unique_ptr<Index> Index::open(const Settings& settings, std::string& why) {
  // SQLite's count of its memory takes one lock of the whole process at every
  // allocation; our threads would queue on it. Possible only before SQLite starts.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto s = std::make_unique<State>();
  s->settings = settings;
  s->prefix = settings.root;
  if (s->prefix.empty() || s->prefix.back() != '/') s->prefix.push_back('/');
  s->query = trigramsOf(settings.text);
  const std::string folder = folderPath(settings.folder, why);
  if (folder.empty()) return nullptr;
  const std::string name = storeName(settings.root, s->resolved, s->rootDevice, why);
  if (name.empty()) return nullptr;
  FileId rootId;
  {
    struct stat st {};
    if (::stat(s->resolved.c_str(), &st) != 0) {
      why = "cannot use " + settings.root + ": " + std::strerror(errno);
      return nullptr;
    }
    rootId = {st.st_dev, st.st_ino};
  }
  // Inside the tree, a store would be searched while it is written: refused before
  // anything is made there, whether the folder's path leads into the tree or another
  // way (a bind mount) does.
  if (liesInside(resolvedAsFarAsItExists(folder), s->resolved) ||
      insideByIdentity(folder, rootId)) {
    why = "the index folder " + folder + " lies inside the searched tree";
    return nullptr;
  }
  {
    // Over a network a stamp costs a round trip, taken by the walk one file after
    // another, where a plain search spreads its opens over every searcher.
    const int rootFd = ::open(settings.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool network = rootFd >= 0 && kindOf(rootFd) == FsKind::network;
    if (rootFd >= 0) ::close(rootFd);
    if (network) {
      why = settings.root + " is on a network file system";
      return nullptr;
    }
  }
  {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < kLeastDescriptors) {
      why = "the process may have only " + std::to_string(limit.rlim_cur) +
            " files open at once (the index needs " + std::to_string(kLeastDescriptors) + ")";
      return nullptr;
    }
  }
  if (!openFolder(folder, true, s->folder, why)) return nullptr;
  if (liesInside(s->folder.path, s->resolved) || insideByIdentity(s->folder.path, rootId)) {
    why = "the index folder " + folder + " lies inside the searched tree";
    return nullptr;
  }
  s->storePath = s->folder.file(name);
  for (size_t i = 0; i < kShards; ++i) s->shards[i].path = shardPath(s->storePath, i);
  // A new store's files are made at once, one thread each: making one takes a few ms
  // of the file system's own work (opening one that exists, a fraction of that).
  std::array<bool, kShards> opened{};
  std::array<std::string, kShards> whys;
  std::array<FileId, kShards> ids;
  const CheckedFolder& at = s->folder;
  {
    struct stat first {};
    const bool making =
        ::fstatat(at.fd.get(), name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0;
    // Room for every opener before the first starts: a vector that grew after a
    // start could throw with a thread running, unjoined.
    std::vector<std::thread> openers;
    bool threads = making;
    if (threads) {
      try {
        openers.reserve(kShards);
      } catch (...) {
        threads = false;
      }
    }
    for (size_t i = 1; i < kShards; ++i) {
      if (threads) {
        try {
          openers.emplace_back(
              [&, i] { opened[i] = openShard(s->shards[i], at, ids[i], whys[i]); });
          continue;
        } catch (...) {
          // No thread (a limit on processes, or no memory for its start): here, in turn.
        }
      }
      opened[i] = openShard(s->shards[i], at, ids[i], whys[i]);
    }
    opened[0] = openShard(s->shards[0], at, ids[0], whys[0]);
    for (std::thread& t : openers) t.join();
  }
  for (size_t i = 0; i < kShards; ++i) {
    if (opened[i]) continue;
    for (State::Shard& each : s->shards) {
      sqlite3_close_v2(each.writerDb.db);
      each.writerDb.db = nullptr;
    }
    why = whys[i];
    if (why.empty()) {
      // A damaged store is of no use to anybody: the next search starts a new one.
      removeStoreFiles(s->storePath);
      why = "the index store " + s->storePath + " is damaged (removed)";
    }
    return nullptr;
  }
  if (!startFormat(s->shards, why)) return nullptr;
  {
    // What SQLite has open now (each shard's file, its log and shared memory since
    // the first read, and a journal while one is written) must be the files
    // checked: a file put in the place of one between its check and SQLite's open
    // is refused.
    std::vector<ExpectedFile> expected;
    for (size_t i = 0; i < kShards; ++i) {
      const std::string shardName = baseName(s->shards[i].path);
      expected.push_back({shardName, ids[i], true});
      for (const char* suffix : kSideSuffixes) {
        ExpectedFile f{shardName + suffix, {}, false};
        bool present = false;
        if (!checkStoreFile(at, f.name, present, f.id, why)) return nullptr;
        if (present) expected.push_back(std::move(f));
      }
    }
    if (!openFilesAre(at, expected, why)) return nullptr;
  }
  bool recordable = true;
  if (!startClock(s->shards, clockOffset(s->now()), recordable, why)) return nullptr;
  if (!recordable) s->recording.store(false, std::memory_order_relaxed);
  s->settle = systemSettle();
  noteRoot(s->shards[0].writerDb, s->resolved);
  s->knowsNothing = true;
  for (State::Shard& shard : s->shards) {
    Stmt any(shard.writerDb.db, "SELECT 1 FROM chunks LIMIT 1");
    if (!any.ok() || sqlite3_step(any.st) != SQLITE_DONE) s->knowsNothing = false;
  }
  State& state = *s;
  const char* cannotStart = nullptr;
  try {
    for (State::Shard& shard : s->shards)
      shard.writer = std::thread([&state, &shard] { state.writeLoop(shard); });
  } catch (const std::system_error&) {
    cannotStart = "cannot start the index's writers: no more threads";
  } catch (...) {
    cannotStart = "cannot start the index's writers: out of memory";
  }
  std::unique_ptr<Index> index;
  if (cannotStart == nullptr) {
    try {
      index.reset(new Index(std::move(s)));
      return index;
    } catch (...) {
      cannotStart = "cannot start the index: out of memory";  // `s` still holds the state
    }
  }
  // Not every writer started, or no index to own them: the ones started end, with
  // nothing to write, before the state goes.
  {
    std::lock_guard<std::mutex> lock(s->pendingLock);
    s->closing = true;
  }
  s->pendingCv.notify_all();
  for (State::Shard& shard : s->shards)
    if (shard.writer.joinable()) shard.writer.join();
  why = cannotStart;
  return nullptr;
}

IFileFilter* Index::filter() {
  if (s_->query.empty()) return nullptr;
  if (!s_->filter) s_->filter = std::make_unique<Filter>(*s_);
  return s_->filter.get();
}

IFileRecorder* Index::recorder() {
  if (!s_->recorder) s_->recorder = std::make_unique<Recorder>(*s_);
  return s_->recorder.get();
}

void Index::storeFolder(std::uint64_t& device, std::uint64_t& inode) const {
  device = static_cast<std::uint64_t>(s_->folder.id.dev);
  inode = static_cast<std::uint64_t>(s_->folder.id.ino);
}

std::size_t Index::shardOfDirectory(const std::string& key) { return shardOf(key); }

std::size_t Index::readersPerShard() { return kReaders; }

std::uint64_t Index::ruledOutCount() const {
  return s_->ruledOut.load(std::memory_order_relaxed);
}

std::uint64_t Index::recordedCount() const { return s_->recorded.load(std::memory_order_relaxed); }

std::uint64_t Index::writtenBytes() const { return s_->written.load(std::memory_order_relaxed); }

std::string Index::finish() {
  if (s_->finished) return {};
  s_->finished = true;
  {
    // Their read transactions end, so that the logs can be checkpointed.
    std::lock_guard<std::mutex> lock(s_->readersLock);
    for (State::Shard& shard : s_->shards) shard.readers.clear();
  }
  {
    std::lock_guard<std::mutex> lock(s_->pendingLock);
    s_->closing = true;
  }
  s_->pendingCv.notify_all();
  for (State::Shard& shard : s_->shards)
    if (shard.writer.joinable()) shard.writer.join();
  std::string why;
  {
    std::lock_guard<std::mutex> lock(s_->pendingLock);
    why = s_->failure;
  }
  if (why.empty() && s_->outOfMemory.load(std::memory_order_relaxed))
    why = "the index ran out of memory: this search records nothing more";
  if (s_->isDamaged.load(std::memory_order_relaxed)) {
    // Read from the next search on as a new store.
    for (State::Shard& shard : s_->shards) {
      sqlite3_close_v2(shard.writerDb.db);
      shard.writerDb.db = nullptr;
    }
    removeStoreFiles(s_->storePath);
    why = "the index store " + s_->storePath + " is damaged (removed)";
  }
  return why;
}

namespace {

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Whether every file of the store `name` in `folder` may be opened: each is absent or
// a regular file of ours that nobody else may write. False with `why` set otherwise.
bool storeFilesAreOurs(const CheckedFolder& folder, const std::string& name, std::string& why) {
  for (size_t shard = 0; shard < kShards; ++shard) {
    const std::string file = baseName(shardPath(name, shard));
    bool present = false;
    FileId id;
    if (!checkStoreFile(folder, file, present, id, why)) return false;
    for (const char* suffix : kSideSuffixes)
      if (!checkStoreFile(folder, file + suffix, present, id, why)) return false;
  }
  return true;
}

// `text` with each control byte (below 0x20, and 0x7f) written as \xHH and each
// backslash as \\: a path that holds a newline stays on its line, and no two
// paths read alike.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What the first shard's meta table says of a store: the root it was made for (since
// its first run began) and the end of its last run that finished.
struct StoreMeta {
  bool hasRoot = false;
  std::string root;
  long long used = 0;  // seconds since the epoch; 0: no run has finished
};

// False when the table cannot be read.
bool readMeta(sqlite3* db, StoreMeta& out) {
  Stmt meta(db, "SELECT key, value FROM meta");
  if (!meta.ok()) return false;
  int rc;
  while ((rc = sqlite3_step(meta.st)) == SQLITE_ROW) {
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(meta.st, 0));
    if (key == nullptr) continue;
    if (std::strcmp(key, "root") == 0) {
      const auto* v = static_cast<const char*>(sqlite3_column_blob(meta.st, 1));
      out.hasRoot = v != nullptr;
      if (v != nullptr) out.root.assign(v, static_cast<size_t>(sqlite3_column_bytes(meta.st, 1)));
    } else if (std::strcmp(key, "used") == 0) {
      out.used = sqlite3_column_int64(meta.st, 1);
    }
  }
  return rc == SQLITE_DONE;
}

// Whether the directory the store `name` was made for is gone from `root`: nothing
// is there, or not a directory, or another one than the device and inode the name
// begins with (a tree removed and made again gets a store of its own). Not gone
// when that cannot be told (no permission to look).
bool rootIsGone(const std::string& root, const std::string& name) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode)) return true;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(name.c_str(), "%llx-%llx-", &dev, &ino) != 2) return false;
  return dev != static_cast<unsigned long long>(st.st_dev) ||
         ino != static_cast<unsigned long long>(st.st_ino);
}

// One store's line: its root, files and bytes covered, size and last use; ", root
// gone" when the tree it describes is no longer there. A store whose first run has
// not finished says so in place of the last use; one that never recorded its root
// is named by its file.
bool describeOne(const std::string& path, const std::string& name, std::ostream& out) {
  Db d;
  // Opened for writing, though nothing is written: a connection that may write
  // removes the log and its index when it is the store's last one to close, where a
  // read-only one would leave them behind.
  if (openDb(d, path, false) != SQLITE_OK) return false;
  StoreMeta meta;
  if (!readMeta(d.db, meta)) return false;
  std::uint64_t files = 0, bytes = 0;
  off_t size = 0;
  for (size_t shard = 0; shard < kShards; ++shard) {
    const std::string file = shardPath(path, shard);
    Db other;
    if (shard != 0 && sizeOf(file) == 0) continue;  // none yet
    if (shard != 0 && openDb(other, file, false) != SQLITE_OK) return false;
    Stmt all(shard == 0 ? d.db : other.db, "SELECT rec FROM chunks");
    if (!all.ok()) return false;
    while (sqlite3_step(all.st) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(all.st, 0);
      if (blob == nullptr) continue;
      RecordView rec;
      if (!rec.parse(std::string_view(static_cast<const char*>(blob),
                                      sqlite3_column_bytes(all.st, 0))))
        continue;
      files += rec.files().size();
      for (const RecordView::File& f : rec.files()) bytes += f.stamp.size;
    }
    size += sizeOf(file) + sizeOf(file + "-wal");
  }
  char when[64] = "first run not finished";
  if (meta.used > 0) {
    const time_t t = static_cast<time_t>(meta.used);
    struct tm tm {};
    std::strcpy(when, "last used ?");
    if (::gmtime_r(&t, &tm) != nullptr)
      std::strftime(when, sizeof when, "last used %Y-%m-%d %H:%M:%S UTC", &tm);
  }
  if (meta.hasRoot)
    out << escaped(meta.root);
  else
    out << escaped(path) << " (root not recorded)";
  out << ": " << files << " files, " << bytes << " bytes covered, store " << size << " bytes, "
      << when;
  if (meta.hasRoot && rootIsGone(meta.root, name)) out << ", root gone";
  out << '\n';
  return true;
}

// The names of the stores in the folder (each one's first file), sorted. False with
// `why` set when the folder cannot be listed.
bool storeNames(const CheckedFolder& at, std::vector<std::string>& names, std::string& why) {
  const int listed = ::dup(at.fd.get());
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    why = "cannot read the index folder " + escaped(at.path) + ": " + std::strerror(errno);
    return false;
  }
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// `path` made absolute against the working directory and cut to its plain form by
// its text alone ("." and ".." and repeated or trailing slashes taken out), as a
// store records its root; nothing on the way is looked up. False with `why` set when
// the working directory cannot be named.
bool lexicallyAbsolute(const std::string& path, std::string& out, std::string& why) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      why = std::string("cannot name the working directory: ") + std::strerror(errno);
      return false;
    }
    p = std::filesystem::path(cwd) / p;
  }
  out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return true;
}

}  // namespace

bool describeStores(const std::string& chosen, std::ostream& out, std::string& why) {
  const std::string folder = folderPath(chosen, why);
  if (folder.empty()) return false;
  CheckedFolder at;
  bool missing = false;
  if (!openFolder(folder, false, at, why, &missing)) {
    if (missing) why.clear();  // no store yet
    return missing;
  }
  std::vector<std::string> names;
  if (!storeNames(at, names, why)) return false;
  for (const std::string& n : names) {
    std::string refused;
    if (!storeFilesAreOurs(at, n, refused))
      out << escaped(at.file(n)) << ": not read: " << escaped(refused) << '\n';
    else if (!describeOne(at.file(n), n, out))
      out << escaped(at.file(n)) << ": damaged\n";
  }
  return true;
}

bool dropStore(const std::string& root, const std::string& chosen, std::string& why) {
  std::string wanted;
  if (!lexicallyAbsolute(root, wanted, why)) return false;
  // A tree that is still there is known by its resolved path too, and its store by
  // its name (a store whose first run began before roots were kept at the start).
  std::string resolved, unused;
  std::uint64_t device = 0;
  const std::string named = storeName(root, resolved, device, unused);
  const std::string folder = folderPath(chosen, why);
  if (folder.empty()) return false;
  CheckedFolder at;
  bool missing = false;
  if (!openFolder(folder, false, at, why, &missing)) {
    if (missing) why = "no index store for " + escaped(wanted);
    return false;
  }
  std::vector<std::string> names;
  if (!storeNames(at, names, why)) return false;
  bool any = false;
  for (const std::string& n : names) {
    std::string refused;
    if (!storeFilesAreOurs(at, n, refused)) continue;  // not ours to read or remove
    bool matches = !named.empty() && n == named;
    if (!matches) {
      Db d;
      StoreMeta meta;
      matches = openDb(d, at.file(n), false) == SQLITE_OK && readMeta(d.db, meta) &&
                meta.hasRoot &&
                (meta.root == wanted || (!resolved.empty() && meta.root == resolved));
    }
    if (!matches) continue;
    if (const int e = removeStoreFiles(at.file(n)); e != 0) {
      why = "cannot remove " + escaped(at.file(n)) + ": " + std::strerror(e);
      return false;
    }
    any = true;
  }
  if (!any) why = "no index store for " + escaped(wanted);
  return any;
}

}  // namespace swarmindex
