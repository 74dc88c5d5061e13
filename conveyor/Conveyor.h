#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "blockingqueue/BlockingQueue.h"
#include "filesystem/Lease.h"
#include "filesystem/OpenedFile.h"
#include "filesystem/UniqueFd.h"
#include "interfaces/Export.h"
#include "interfaces/IFeed.h"
#include "interfaces/IFileFilter.h"
#include "interfaces/IGet.h"
#include "interfaces/IJobs.h"
#include "interfaces/ISave.h"
#include "sifter/ReadAhead.h"
#include "sifter/Sifter.h"

// Runs a file finder on a background task and hands the paths it finds, as they
// are found, to any number of consumers through IGet:
//
//   while (conveyor->hasMore()) search(conveyor->get());
//
// It is at once the finder's sink (ISave) and the consumers' source, with a
// blocking queue in between. hasMore() answers true as soon as a path is queued and
// false only once the finder has ended and the queue is empty; until then it sleeps.
// A get() that lost the last path to another consumer returns an empty string once
// the finder has ended, so no consumer waits for ever.
//
// It is also a feed (IFeed): next() hands out the next path in a lease, with the
// path's place in the order the finder saved it (its walk position), so that
// consumers can put their results back into walk order, the start directory to open
// it below (following no link swapped in after the walk listed it), the descriptor
// opened ahead for it, if any, and a hold (see below). getPositioned hands out the
// path and its position alone.
//
// What a consumer does when its hasMore() finds the queue empty while the finder
// runs is settled in one place, in this order: run a piece of another consumer's
// large file (IJobs), list a directory for the finder (ReadAhead), or sleep until one
// of those or a path appears. The finder still queues the paths in walk order, each
// directory's under one lock (through save(), one call per path, when a derived class
// overrides save and says so with savesEachPath). The finder waits while the queue
// holds more than kQueuedPaths paths or kQueuedBytes bytes of them and consumers are
// taking paths or busy with one; when nobody takes and nobody is busy for kIdleTake
// (there is no consumer), it goes on. Directories that fail other than by being gone
// or unreadable give an entry in the error sink (see Sifter).
//
// Consumers also post jobs for each other (IJobs): a consumer that holds a lease
// may post the pieces of its work on it, and consumers in hasMore() run those pieces
// rather than sleep. While a lease holds its path (until its hold ends), hasMore()
// does not answer false: it answers false only once the finder has ended, the queue
// is empty, no piece waits and no lease holds a path.
//
// On a latency-bound tree (a network file system: the walk's probe times its first
// directory opens and listings, see FileSystem::LatencyProbe), helper threads open
// the files ahead of the consumers, at most the I/O depth of them beyond the
// consumers' own opens, and list directories ahead when they have nothing to open;
// a consumer finds the descriptor of the path it took in its lease. Below
// the probe's threshold nothing of this runs. A stop closes every descriptor opened
// ahead and not taken, as the destructor does.
//
// A search can be stopped (IFeed::requestStop): after it the finder lists no
// further directory, hasMore() answers false and get() hands out nothing.
//
// An exception that ends the finder's walk (a failing sink, no memory) is not lost:
// it becomes one entry in the error sink, "the walk stopped: <what>", and walkFailed()
// answers true from then on.
//
// Threads: the owner configures, starts, waits and destroys; the finder task saves;
// consumers call hasMore/get concurrently. initialize, the setters and startBuild
// are not called while a task may be running or consumers are in hasMore. The error
// sink is borrowed. The destructor ends the finder's wait for room in the queue and
// waits for a finder task that still runs.
class Dispatcher;
class OpenAhead;

class SWARM_EXPORT Conveyor : public IFeed, public ISave, public IJobs {
 public:
  static constexpr size_t kQueuedPaths = 16384;
  static constexpr size_t kQueuedBytes = 2 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kIdleTake{100};
  // The extra requests in flight on a latency-bound tree unless setIoDepth says.
  static constexpr int kDefaultIoDepth = 64;
  static constexpr int kAutomaticIoDepth = -1;
  // The read-ahead's byte window on a latency-bound tree: listings run further ahead
  // of the walk, so that its next directories are not left for the walk to list one
  // by one while the window is full of directories further on.
  static constexpr size_t kLatencyWindowBytes = 1024 * 1024;

  Conveyor();
  Conveyor(std::string& path, std::vector<std::string>& patterns, bool recursive,
           Sifter::SearchType type);
  Conveyor(std::string&& path, std::vector<std::string>&& patterns, bool recursive,
           Sifter::SearchType type);
  Conveyor(const Conveyor&) = delete;
  Conveyor& operator=(const Conveyor&) = delete;

  std::string get() override;
  bool hasMore() override;
  ~Conveyor() override;
  void save(std::string& file) override;
  // get() with the path's walk position: 0 for the first path saved, counting up in
  // the order saved; kNoPosition with an empty path when nothing was left. Holds
  // nothing. Any thread, like get().
  static constexpr std::uint64_t kNoPosition = Report::kNoPosition;
  std::string getPositioned(std::uint64_t& position);

  // IFeed: the next path in `lease`, held, with its position, the start directory of
  // the latest walk (opened, following links as the walk does, when it started) and
  // the descriptor opened ahead for it. Any consumer thread.
  bool next(FileSystem::Lease& lease) override;
  void endHold() noexcept override;
  void takeBack(FileSystem::Lease& lease) noexcept override;
  IJobs* jobs() override { return this; }
  // Ends the search early (see above). Any thread, any time.
  bool requestStop() override;
  const std::atomic<bool>& stopFlag() const override;

  // IJobs: post and finish share pieces of work with the other consumers. Any
  // consumer thread.
  void post(Job& job, size_t pieces) override;
  void finish(Job& job) override;
  void useContext(Context* context) override;
  void leave() override;

  // Whether a walk of this Conveyor ended by an exception, and whether that was for
  // want of memory. Any thread.
  bool walkFailed() const { return walkFailed_.load(std::memory_order_acquire); }
  bool walkOutOfMemory() const { return walkOutOfMemory_.load(std::memory_order_acquire); }

  // Counts for progress displays, read without a lock from any thread: the paths
  // saved so far, and those of them handed out by get or getPositioned.
  std::uint64_t queuedCount() const;
  std::uint64_t handedOutCount() const;
  // The descriptors opened ahead that consumers took so far.
  std::uint64_t openedAheadCount() const { return openedAhead_.load(std::memory_order_relaxed); }
  // Every walk position below the answer has been handed out, and the consumer that
  // took it has finished with it (it called hasMore or get again, or ended). A
  // consumer that keeps positions can tell from it that no result below will come.
  // Any thread.
  std::uint64_t settledBelow() const;

  void initialize(std::string&& path, std::vector<std::string>&& patterns, bool recursive,
                  Sifter::SearchType type);
  void setPath(std::string&& path);
  void setPatterns(std::vector<std::string>&& patterns);
  void setRecursive(bool recursive);
  void setType(Sifter::SearchType type);
  // Whether the finder stays on the start directory's file system
  // (Sifter::setOneFileSystem); off unless set.
  void setOneFileSystem(bool oneFileSystem);
  // A directory the finder neither lists nor descends into, by its device and inode
  // (Sifter::setSkippedDirectory); none unless set.
  void setSkippedDirectory(std::uint64_t device, std::uint64_t inode);
  Conveyor& setErrorOut(ISave* _saveError);
  // How many requests beyond the consumers' own the Conveyor keeps in flight on a
  // latency-bound tree: 0 none (every open is a consumer's), kAutomaticIoDepth (the
  // default) kDefaultIoDepth. A tree below the probe's threshold gets none whatever
  // the depth.
  void setIoDepth(int depth);
  // The probe's threshold (FileSystem::LatencyProbe::kThreshold unless set); zero
  // takes every tree as latency-bound.
  void setLatencyThreshold(std::chrono::nanoseconds threshold);
  // The finder's filter (Sifter::setFileFilter); null, the default, for none.
  // Borrowed; must outlive the walks.
  Conveyor& setFileFilter(IFileFilter* filter);

  // Launches the finder on a thread of its own and returns; waits first for an
  // earlier task still running. Throws std::system_error if no thread can start.
  void startBuild();
  // Blocks until the latest task has finished. Throws std::future_error before the
  // first startBuild.
  void waitForFinish();
  // Whether the latest task has finished, waiting at most `timeout` for it (true
  // before the first startBuild). Unlike waitForFinish, returns even while the task
  // is blocked in a system call that does not return (a hung mount).
  bool finishedWithin(std::chrono::milliseconds timeout);
  // Waits for the latest task, then returns every queued path, oldest first, and
  // leaves them queued in the same order.
  std::vector<std::string> getResult();

 protected:
  // Whether the finder gives this object its paths through save(), one call per path
  // in walk order: a derived class that overrides save() answers true. Otherwise a
  // directory's paths go into the queue as one batch, past save(). Asked by each walk
  // as it starts, on the walk's thread.
  virtual bool savesEachPath() const { return false; }

 private:
  // `probed`: the walk times its first requests into the probe.
  bool buildThread(bool probed);
  // Saves the entry for a walk that an exception ended: `what` it said, or null when
  // it ran out of memory.
  void walkStopped(const char* what);
  // Whether the walk's paths are opened ahead now: the probe found the tree
  // latency-bound and a pool was made for this walk.
  bool opensAhead() const;
  // Moves the descriptor opened ahead for `position`, if any, into `fd`.
  bool takeOpened(std::uint64_t position, FileSystem::CountedFd& fd, off_t& size);
  // Closes the descriptor opened ahead for `position`, if any, for consumers that
  // take paths without it (get, getPositioned).
  void dropOpened(std::uint64_t position);

  BlockingQueue<std::string> queue_;
  std::future<bool> buildFinished;
  std::string path;
  std::vector<std::string> patterns;
  bool recursive = false;
  Sifter::SearchType type = Sifter::bfs;
  ISave* saveError = nullptr;
  bool oneFileSystem = false;
  std::uint64_t skipDevice = 0, skipInode = 0;
  IFileFilter* fileFilter = nullptr;
  std::atomic<bool> walkFailed_{false};
  std::atomic<bool> walkOutOfMemory_{false};
  // The latest walk's start directory (O_PATH) and its path as found paths begin.
  FileSystem::UniqueFd root;
  std::string rootPrefix;
  FileSystem::Root leaseRoot;  // the two above, as the leases carry them
  // Takes the finder's batches into the queue and wakes a sleeping consumer to list.
  class Feed : public ReadAhead::Client {
   public:
    explicit Feed(Conveyor& owner) : owner(owner) {}
    void saveBatch(std::vector<std::string>& paths) override;
    void wakeHelper() override;
    std::uint64_t nextPosition() override;

   private:
    Conveyor& owner;
  };
  Feed feed{*this};
  ReadAhead readAhead{&feed};
  // Set by each task before its walk (a second task may start while the first one
  // still reads it): savesEachPath().
  std::atomic<bool> savePerPath{false};
  // The latest walk's probe and its helpers' pool (null with a depth of 0); set by
  // startBuild before the walk starts, stopped by requestStop and the destructor.
  FileSystem::LatencyProbe probe;
  int ioDepth = kAutomaticIoDepth;
  std::shared_ptr<OpenAhead> openPool_;
  std::atomic<std::uint64_t> openedAhead_{0};
  bool windowWidened = false;  // the walk's thread (saveBatch), or startBuild between walks
  // What idle consumers do, the holds, the positions, the room budget and the stop.
  std::unique_ptr<Dispatcher> dispatcher;
};

extern "C" {
// A new Conveyor made with `new`; the caller owns it and deletes it.
SWARM_EXPORT Conveyor* createConveyor();
}
