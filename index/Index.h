#pragma once

// The index of a searched tree: a store per root that remembers, for each regular
// file a search read whole, its stamp and a filter of its trigrams, so that a later
// search of the same tree skips the files that cannot hold its text, and learns the
// files it still reads. Nothing stale is ever trusted: a file whose stamp changed,
// or that the index does not know, is searched.
//
//   std::string why;
//   auto index = swarmindex::Index::open({root, text, ""}, why);
//   if (index) { conveyor.setFileFilter(index->filter()); swarm.setRecorder(index->recorder()); }
//   ... search ...
//   if (index) why = index->finish();
//
// The filter and the recorder may be used from any number of threads at once; open,
// finish and the destructor from the owner's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "interfaces/Export.h"
#include "interfaces/IFileFilter.h"
#include "interfaces/IFileRecorder.h"

namespace swarmindex {

// What the index makes of the file system a file lives on: how fine its times are,
// whose clock sets them, and whether a store through a shared mapping of a file can
// go unseen by its stamp (see Index.cpp for the rule each kind is trusted by).
enum class FsKind {
  fine,     // a disk file system with times to the nanosecond by our clock (ext2/3/4, xfs, btrfs)
  coarse,   // a local file system of another type, taken to keep times in seconds
  layered,  // overlay: the times of the layer below, whose pages it cannot write back
  network,  // times from another machine's clock
  unkept,   // no change time the kernel keeps (vfat, exfat, ntfs, shared folders of VMs)
  memory,   // tmpfs, ramfs: pages never written back, so a mapped store may never show
};

// The kind of the file system of the open descriptor `fd`; coarse when it cannot tell.
SWARM_EXPORT FsKind fileSystemKindOf(int fd);

struct Settings {
  std::string root;    // the searched directory, as the walk's paths begin with it
  std::string text;    // the searched text
  std::string folder;  // where stores live; empty: the default (see folderOf)
  // The time now in ns since the epoch (CLOCK_REALTIME); empty: the system's. A
  // seam for tests of which stamps are trusted.
  std::function<std::int64_t()> clock;
  // The kind of the file system of an open descriptor; empty: fileSystemKindOf. A seam
  // for tests that record on whatever file system their scratch folder is on.
  std::function<FsKind(int fd)> fileSystemKind = nullptr;
  // For tests of the read pools: how long a lookup waits for a read connection of
  // its shard when the shard has lent all it may (zero: 100 ms), and a function
  // called, with the pools' lock held, as such a lookup begins to wait (empty: none).
  std::chrono::milliseconds readerWait{0};
  std::function<void()> onReaderWait{};
  // The bytes of records a writer gathers before it writes them; 0: the default. A
  // seam for tests of how much the writers write.
  std::size_t batchBytes = 0;
  // A search for several texts or expressions: every text, in order (empty: `text` is
  // the one text), whether they are regular expressions, and whether a file must hold
  // all of them (else any one). Past 256 texts the index rules nothing out (filter() is
  // null) and still records.
  std::vector<std::string> texts{};
  bool regex = false;
  bool allTexts = false;
};

// What an open index holds; defined with the index's code, not installed.
struct IndexState;

class SWARM_EXPORT Index {
 public:
  // Opens, creating it when needed, the store of `settings.root`. Null, with `why`
  // set to one line, when the store cannot be used.
  static std::unique_ptr<Index> open(const Settings& settings, std::string& why);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The walk's filter; null when the search's query requires nothing of a file (a text
  // shorter than 3 bytes among texts any one of which may match, an expression such as
  // `a.c`, more than 256 texts), so that no file could be ruled out. Owned by the index.
  IFileFilter* filter();
  // The searchers' recorder. Owned by the index.
  IFileRecorder* recorder();
  // Commits every file recorded so far (each one read whole and unchanged) and stops
  // recording; call it once the searchers have ended and their recorder sessions are
  // gone (what a session still holds is lost), also after a stop. Empty, or a
  // line that says why some records could not be written. The destructor finishes
  // too, saying nothing.
  std::string finish();

  // The device and inode of the folder that holds the store, for the walk to skip
  // wherever it meets it: a bind mount can show the folder inside the searched tree.
  void storeFolder(std::uint64_t& device, std::uint64_t& inode) const;

  // The files the filter has ruled out so far (answered no: not searched), each
  // counted once the walk is done with its directory. Any thread.
  std::uint64_t ruledOutCount() const;

  // For tests: the files recorded so far, committed or not.
  std::uint64_t recordedCount() const;
  // For tests of the read pools: the shard that holds the record of the directory
  // `key` (its path below the root, ending in "/"; empty for the root), and how many
  // read connections a shard lends at once.
  static std::size_t shardOfDirectory(const std::string& key);
  static std::size_t readersPerShard();
  // For tests: the bytes of records the writers have handed the store so far.
  std::uint64_t writtenBytes() const;

 private:
  explicit Index(std::unique_ptr<IndexState> state);
  std::unique_ptr<IndexState> s_;
};

// One line per store in the folder (`folder` empty: the default): its root, the files
// and bytes it covers, its size and its last use ("first run not finished" while no
// run has), and ", root gone" when its tree is no longer at its root. Control bytes
// and backslashes in paths are written as \xhh and \\. False with `why` set when the
// folder cannot be read.
SWARM_EXPORT bool describeStores(const std::string& folder, std::ostream& out, std::string& why);
// Removes every store whose recorded root is `root` made absolute against the
// working directory and cut to its plain form by its text alone, or, when `root`
// exists, its resolved path; `root` need not exist. False with `why` set (one line)
// when there is none or one cannot be removed.
SWARM_EXPORT bool dropStore(const std::string& root, const std::string& folder, std::string& why);

}  // namespace swarmindex
