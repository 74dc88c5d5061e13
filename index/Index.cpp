#include "index/Index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "filesystem/Error.h"
#include "filesystem/FileReads.h"
#include "filesystem/UniqueFd.h"
#include "index/Folder.h"
#include "index/IndexState.h"
#include "index/ReadPool.h"
#include "index/Record.h"
#include "index/Recorder.h"
#include "index/RegexTrigrams.h"
#include "index/ShardFiles.h"
#include "index/StoreSetup.h"
#include "index/Trust.h"
#include "index/WalkFilter.h"
#include "index/Writers.h"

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
// not help, so nothing is recorded there. Nor is a time that does not fit in 64 bits of
// nanoseconds (past 2262).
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
// statfs says overlay whatever the layer, so that case is not told apart.) tmpfs and
// ramfs never write pages back: nothing is recorded there, and records found there
// are not used.
//
// The gaps hold while the wall clock only goes forward. Each run keeps the clock's
// offset from the boot clock (which no one sets) in the store, the largest one any run
// had; a run that finds the offset now earlier than that (the clock was stepped back,
// or the machine booted with a clock behind) empties the store before it uses it: a
// write after the step could take a time that a record holds.
//
// The walk's filter looks up the directory's record once per directory and, per
// matching name, takes the file's stamp relative to the directory's descriptor: a
// file whose stamp equals the recorded one and whose trigram filter does not admit the
// search's trigram query (TrigramQuery.h: the trigrams of the text, of one of several
// texts, of every one with --all-texts, or those every match of an expression holds,
// RegexTrigrams.h) cannot hold a match and is not searched.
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
// file's stamp and the filter's answer for the query, by name, as it reads the chunks.
//
// Where each part lives: the stamps in Stamps.h and Trust.h, the store's SQLite
// wrappers in StoreDb.h, its files in ShardFiles.h, its opening (format, clock) in
// StoreSetup.h, the read pool in ReadPool.h, the writers in Writers.h, the walk's
// filter in WalkFilter.h, the searchers' recorder in Recorder.h, the state they share
// in IndexState.h, and the two store commands in StoreCommands.cpp. This file opens
// the index and finishes it.

namespace swarmindex {

namespace {

namespace posix = FileSystem::posix;

// The descriptors the index holds at most: each writer's file, log and shared memory,
// and the readers'. Below kLeastDescriptors of the process's limit the search keeps
// them for its own opens: it lists directories and reads files with what is left,
// and a directory it cannot open is lost to it.
constexpr size_t kIndexDescriptors = kShards * 3 + kShards * kReaders * 2;
constexpr std::uint64_t kLeastDescriptors = 256;
static_assert(kIndexDescriptors * 4 <= kLeastDescriptors);

// The texts of a search the walk's filter serves at most: past them a file's answer
// would cost a lookup and a query of thousands of trigrams, about what reading it
// costs. A search of more has no filter; the files it reads are still recorded.
constexpr std::size_t kMostTexts = 256;

}  // namespace

IndexState::IndexState() = default;
IndexState::~IndexState() = default;

Index::Index(std::unique_ptr<IndexState> state) : s_(std::move(state)) {}

Index::~Index() {
  try {
    finish();
  } catch (...) {
    // No memory for the line it would say: the writers have ended all the same.
  }
}

std::unique_ptr<Index> Index::open(const Settings& settings, std::string& why) {
  // SQLite's count of its memory takes one lock of the whole process at every
  // allocation; our threads would queue on it. Possible only before SQLite starts.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto s = std::make_unique<IndexState>();
  s->settings = settings;
  s->prefix = settings.root;
  if (s->prefix.empty() || s->prefix.back() != '/') s->prefix.push_back('/');
  if (settings.texts.empty())
    s->query = TrigramQuery::ofText(settings.text);
  else if (settings.texts.size() <= kMostTexts)
    s->query = queryOfTexts(settings.texts, settings.regex, settings.allTexts);
  const std::string folder = folderPath(settings.folder, why);
  if (folder.empty()) return nullptr;
  const std::string name = storeName(settings.root, s->resolved, s->rootDevice, why);
  if (name.empty()) return nullptr;
  FileId rootId;
  {
    struct stat st {};
    if (posix::retryOnEintr([&] { return ::stat(s->resolved.c_str(), &st); }) != 0) {
      const int err = errno;
      why = "cannot use " + settings.root + ": " + FileSystem::errorText(err);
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
    const FileSystem::UniqueFd rootFd = posix::openDirectoryAt(AT_FDCWD, settings.root.c_str());
    const bool network = rootFd && fileSystemKindOf(rootFd.get()) == FsKind::network;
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
  if (!openStore(*s, name, why)) return nullptr;
  bool recordable = true;
  if (!startClock(*s, recordable, why)) return nullptr;
  if (!recordable) s->recording.store(false, std::memory_order_relaxed);
  s->settle = systemSettle();
  noteRoot(*s);
  s->knowsNothing = holdsNoRecord(*s);
  IndexState& state = *s;
  const char* cannotStart = nullptr;
  try {
    for (Shard& shard : s->shards)
      shard.writer = std::thread([&state, &shard] { writeLoop(state, shard); });
  } catch (const std::system_error&) {
    cannotStart = "cannot start the index's writers: no more threads";
  } catch (...) { cannotStart = "cannot start the index's writers: out of memory"; }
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
  for (Shard& shard : s->shards)
    if (shard.writer.joinable()) shard.writer.join();
  why = cannotStart;
  return nullptr;
}

IFileFilter* Index::filter() {
  if (s_->query.requiresNothing()) return nullptr;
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

std::uint64_t Index::ruledOutCount() const { return s_->ruledOut.load(std::memory_order_relaxed); }

std::uint64_t Index::recordedCount() const { return s_->recorded.load(std::memory_order_relaxed); }

std::uint64_t Index::writtenBytes() const { return s_->written.load(std::memory_order_relaxed); }

std::string Index::finish() {
  if (s_->finished) return {};
  s_->finished = true;
  {
    // Their read transactions end, so that the logs can be checkpointed.
    std::lock_guard<std::mutex> lock(s_->readersLock);
    for (Shard& shard : s_->shards) shard.readers.clear();
  }
  {
    std::lock_guard<std::mutex> lock(s_->pendingLock);
    s_->closing = true;
  }
  s_->pendingCv.notify_all();
  for (Shard& shard : s_->shards)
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
    for (Shard& shard : s_->shards) {
      sqlite3_close_v2(shard.writerDb.db);
      shard.writerDb.db = nullptr;
    }
    removeStoreFiles(s_->storePath);
    why = "the index store " + s_->storePath + " is damaged (removed)";
  }
  return why;
}

}  // namespace swarmindex
