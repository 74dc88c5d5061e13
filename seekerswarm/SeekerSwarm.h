#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blockingqueue/BlockingQueue.h"
#include "interfaces/Export.h"
#include "interfaces/IFileRecorder.h"
#include "interfaces/IGet.h"
#include "interfaces/ISave.h"
#include "seeker/Seeker.h"
#include "textsearch/RangeSplit.h"

// A sink that any number of threads may save into at once. Keeps the strings in a
// blocking queue, in the order the saves took its lock; getFileList drains them.
// Owns its queue and every string in it.
class SWARM_EXPORT FileResultRepo : public ISave {
 public:
  FileResultRepo();
  ~FileResultRepo() override;
  // Appends a copy of `file`. Callable from any number of threads at once.
  void save(std::string& file) override;
  // Takes every string out, oldest first, without waiting for more. Only one
  // thread at a time may call it on a given sink.
  std::vector<std::string> getFileList();
  const BlockingQueue<std::string>& getQueueRef();
  // How many strings the sink holds, read without the lock: for progress displays.
  std::uint64_t savedCount() const;

 private:
  BlockingQueue<std::string> result;
};

// A sink that any number of threads may save into at once and that gives its
// entries back in position order: entries reported or saved at a position come out
// sorted by position (equal positions in the order saved, so an item saved twice at
// one position comes out twice), then the entries saved with save() or at
// kNoPosition, in the order saved. A reported entry is kept as its line
// (Report::line). Sorts once, in getFileList; holds only what it was given. Owns
// every string in it.
class SWARM_EXPORT OrderedResultRepo : public ISave {
 public:
  static constexpr std::uint64_t kNoPosition = Report::kNoPosition;

  OrderedResultRepo();
  ~OrderedResultRepo() override;
  OrderedResultRepo(const OrderedResultRepo&) = delete;
  OrderedResultRepo& operator=(const OrderedResultRepo&) = delete;

  // Appends a copy of `item` with no position. Any number of threads at once.
  void save(std::string& item) override;
  // Appends a copy of `item` at `position`. Any number of threads at once.
  void savePositioned(std::string& item, std::uint64_t position);
  // Appends the entry's line at its position. Any number of threads at once.
  void report(const Report::Entry& entry) override;
  // Takes every entry out, in the order above. Entries saved while it runs either
  // come out now or stay for the next call. Any thread.
  std::vector<std::string> getFileList();
  // How many entries the sink holds, read without the lock: for progress displays.
  std::uint64_t savedCount() const;

 private:
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  std::atomic<std::uint64_t> count{0};  // entries.size(), written under `lock`
};

// Searches, with a fixed number of worker threads, every file whose path one source
// hands out; each worker runs its own Seeker over the shared source and sinks.
// Calling order: initialize, optionally setErrorOut, startSearch, waitForFinish,
// optionally allFinished; then read the sinks and delete the swarm. The source and
// sinks are borrowed. A worker that meets an error its Seeker does not handle
// reports it to the error sink (Report::Kind::searcherFailed) and ends; the others
// go on. When the source is a feed that offers jobs (IFeed::jobs), the workers share
// the ranges of large files through it (see Seeker); no thread is added for that.
//
// The destructor is not virtual and is compiled into the caller: every started
// worker must have been joined by waitForFinish before the swarm is destroyed.
class SWARM_EXPORT SeekerSwarm {
 public:
  SeekerSwarm() = default;
  SeekerSwarm(std::string& toSearch, IGet* source, ISave* sink, int threadNum)
      : threadNum(threadNum), toSearch(toSearch), source(source), sink(sink) {}
  SeekerSwarm(const SeekerSwarm&) = delete;
  SeekerSwarm& operator=(const SeekerSwarm&) = delete;

  void initialize(std::string& toSearch, IGet* source, ISave* sink, int threadNum);
  // Stores the error sink (null removes it) and returns the swarm itself.
  SeekerSwarm& setErrorOut(ISave* error);
  // Whether the workers' Seekers ignore ASCII case (off unless set); see
  // Seeker::setIgnoreCase. Returns the swarm itself. Not while a search runs.
  SeekerSwarm& setIgnoreCase(bool ignore);
  // The compiled query every worker's Seeker searches instead of the text (see
  // Seeker::setQuery); null, the default: the text. Returns the swarm itself. Not
  // while a search runs.
  SeekerSwarm& setQuery(std::shared_ptr<const FileSystem::MultiSearch> query);
  // The range settings every worker's Seeker gets (with one worker, files are
  // never split: nobody would share the ranges); returns the swarm itself.
  SeekerSwarm& setRangeSettings(const FileSystem::RangeSettings& settings);
  // Each worker's Seeker records through `recorder` (Seeker::setRecorder); null, the
  // default, records nothing. Borrowed; must outlive the search. Not while a search runs.
  SeekerSwarm& setRecorder(IFileRecorder* recorder);
  // Starts threadNum workers and returns. If a thread cannot be started the
  // std::system_error passes out; the workers already started keep running.
  void startSearch();
  // Joins every started worker, first created first.
  void waitForFinish();
  // Asks the source to stop (when it is a feed, IFeed; otherwise does nothing): the
  // workers then end at their next question to it, or between blocks of the file
  // they scan. Any thread, also while waitForFinish waits.
  // Whether this call was the first to ask (see IFeed::requestStop); false for a
  // source that cannot be stopped.
  bool requestStop();
  // Whether a worker ran out of memory. The search then stopped (see requestStop):
  // its results are incomplete, and the error sink holds one entry that says so,
  // "the search stopped: Cannot allocate memory". Any thread.
  bool outOfMemory() const { return outOfMemory_.load(std::memory_order_acquire); }
  // What the workers' searches did so far: files read to an answer, files a stop cut
  // short, bytes read. Any thread, also while the search runs (the counts then
  // trail by what is being done at that moment).
  struct Totals {
    std::uint64_t searched = 0;
    std::uint64_t cutShort = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t taken = 0;  // files the workers took to search
  };
  Totals totals() const;
  // The final totals, also while workers still run (a stop whose threads do not end
  // in time): ends the counting (nothing a worker does later counts) and counts each
  // file a worker held without an answer as cut short. Every file taken is then
  // searched, cut short, or neither because it could not be opened or read. Any
  // thread, once, after startSearch.
  Totals closeTotals();
  // Whether every worker has finished its search, waiting at most 1 ms on each.
  bool allFinished();
  // Whether every worker has finished its search, waiting at most `timeout` in
  // all: true as soon as the last one has, false at the deadline. Joins nothing;
  // waitForFinish still has to be called. From the thread that started the search.
  bool finishedWithin(std::chrono::milliseconds timeout);

 private:
  bool searchThread(std::promise<bool> p, SearchCounts* counts);
  // The source as a feed, which can be stopped; null for a plain source.
  IFeed* feed() const;

  int threadNum = 0;
  std::string toSearch;
  IGet* source = nullptr;
  ISave* sink = nullptr;
  ISave* error = nullptr;
  FileSystem::RangeSettings ranges;
  std::vector<std::thread> threadPool;
  std::vector<std::future<bool>> finishFlags;
  bool ignoreCase = false;
  std::shared_ptr<const FileSystem::MultiSearch> query;
  IFileRecorder* recorder = nullptr;
  std::atomic<bool> outOfMemory_{false};
  // One set of counts per worker, each on a cache line of its own; made by startSearch.
  struct alignas(64) WorkerCounts {
    SearchCounts counts;
  };
  std::unique_ptr<WorkerCounts[]> workerCounts;
  int countedWorkers = 0;
};

extern "C" {
// New objects made with `new`; the caller owns and deletes them.
SWARM_EXPORT FileResultRepo* createFileResultRepo();
SWARM_EXPORT OrderedResultRepo* createOrderedResultRepo();
SWARM_EXPORT SeekerSwarm* createSeekerSwarm();
}
