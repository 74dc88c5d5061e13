/*
 * Runs a text search over many files on a pool of worker threads and gathers what they find. The
 * caller sets source, sink and options first, then starts the workers; each runs its own Seeker
 * against the shared source and sink, counts in its own slot, and fulfils a promise when done.
 * Callers poll those promises or join the threads, then read the totals and collect the results.
 * Of the two result stores, one hands back lines in queue order, the other sorted by position.
 */
#include "seekerswarm/SeekerSwarm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "filesystem/Error.h"
#include "interfaces/IFeed.h"
#include "seeker/Seeker.h"

FileResultRepo::FileResultRepo() = default;

FileResultRepo::~FileResultRepo() = default;

void FileResultRepo::save(std::string& file) { result.enQ(file); }

// Drains the queue as it reads, so a later call returns only what was saved since.
std::vector<std::string> FileResultRepo::getFileList() {
  std::vector<std::string> list;
  while (result.size() != 0) list.push_back(result.deQ());
  return list;
}

const BlockingQueue<std::string>& FileResultRepo::getQueueRef() { return result; }

std::uint64_t FileResultRepo::savedCount() const { return result.sizeRelaxed(); }

OrderedResultRepo::OrderedResultRepo() = default;

OrderedResultRepo::~OrderedResultRepo() = default;

void OrderedResultRepo::save(std::string& item) { savePositioned(item, kNoPosition); }

void OrderedResultRepo::report(const Report::Entry& e) {
  std::pair<std::uint64_t, std::string> entry(e.position, std::string());
  // The line is built before the lock is taken, so workers hold each other up only for the push.
  Report::appendLine(e, entry.second);
  std::lock_guard<std::mutex> guard(lock);
  entries.push_back(std::move(entry));
  count.store(entries.size(), std::memory_order_relaxed);
}

void OrderedResultRepo::savePositioned(std::string& item, std::uint64_t position) {
  std::pair<std::uint64_t, std::string> entry(position, item);
  std::lock_guard<std::mutex> guard(lock);
  entries.push_back(std::move(entry));
  // Stored while the lock is held, so the count follows the vector's changes in order;
  // savedCount() can then read it without locking.
  count.store(entries.size(), std::memory_order_relaxed);
}

// Takes the entries out and sorts them by position. Entries saved at 7, kNoPosition, 2 and 7 come
// back as 2, 7, 7, kNoPosition, the two 7s in the order they were saved.
std::vector<std::string> OrderedResultRepo::getFileList() {
  std::vector<std::pair<std::uint64_t, std::string>> taken;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Swapping empties the store in one short step, so sorting runs outside the lock and saves
    // made meanwhile wait for the next call.
    taken.swap(entries);
    count.store(0, std::memory_order_relaxed);
  }
  // kNoPosition is the largest value: those entries sort last, in saved order.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> list;
  list.reserve(taken.size());
  for (auto& entry : taken) list.push_back(std::move(entry.second));
  return list;
}

std::uint64_t OrderedResultRepo::savedCount() const {
  return count.load(std::memory_order_relaxed);
}

// Must come before startSearch(), as must the setters: workers read these fields without a lock.
// Source and sink are kept as plain pointers and have to outlive the workers.
void SeekerSwarm::initialize(std::string& toSearch, IGet* source, ISave* sink, int threadNum) {
  this->threadNum = threadNum;
  this->toSearch = toSearch;
  this->source = source;
  this->sink = sink;
}

SeekerSwarm& SeekerSwarm::setErrorOut(ISave* error) {
  this->error = error;
  return *this;
}

SeekerSwarm& SeekerSwarm::setQuery(std::shared_ptr<const FileSystem::MultiSearch> q) {
  query = std::move(q);
  return *this;
}

SeekerSwarm& SeekerSwarm::setIgnoreCase(bool ignore) {
  ignoreCase = ignore;
  return *this;
}

SeekerSwarm& SeekerSwarm::setRecorder(IFileRecorder* recorder) {
  this->recorder = recorder;
  return *this;
}

SeekerSwarm& SeekerSwarm::setRangeSettings(const FileSystem::RangeSettings& settings) {
  ranges = settings;
  return *this;
}

void SeekerSwarm::startSearch() {
  // The slots only grow: a start with 4 threads and then one with 2 keeps all four, and totals()
  // still sums all four.
  if (countedWorkers < threadNum) {
    workerCounts = std::make_unique<WorkerCounts[]>(static_cast<size_t>(threadNum));
    countedWorkers = threadNum;
  }
  // Room first: a worker once started is kept by a push that cannot fail (a joinable
  // thread destroyed unkept would end the process).
  threadPool.reserve(threadPool.size() + static_cast<size_t>(std::max(threadNum, 0)));
  // A negative threadNum cast to size_t would become a huge number, hence the clamp to 0; the loop
  // below then starts nothing.
  finishFlags.reserve(finishFlags.size() + static_cast<size_t>(std::max(threadNum, 0)));
  for (int i = 0; i < threadNum; ++i) {
    std::promise<bool> p;
    // The future has to be taken before the promise is moved into the thread.
    std::future<bool> flag = p.get_future();
    std::thread worker(&SeekerSwarm::searchThread, this, std::move(p), &workerCounts[i].counts);
    threadPool.push_back(std::move(worker));
    finishFlags.push_back(std::move(flag));
  }
}

// Body of one worker. Exceptions from the search are caught here because one leaving a thread's
// function ends the process. std::thread drops the return value; the promise is what tells others
// that the worker is done.
bool SeekerSwarm::searchThread(std::promise<bool> p, SearchCounts* counts) {
  bool failed = false;
  std::string failure;
  try {
    Seeker seeker(toSearch, source, sink);
    // A lone worker has nobody to share ranges with: it reads every file whole.
    FileSystem::RangeSettings mine = ranges;
    if (threadNum < 2) mine.rangeSize = 0;
    seeker.setIgnoreCase(ignoreCase)
        .setQuery(query)
        .setErrorOut(error)
        .setRangeSettings(mine)
        .setCounts(counts)
        .setRecorder(recorder)
        .startSearch();
  } catch (const std::bad_alloc&) {
    // No search can go on without memory: every other worker and the walk stop,
    // and the first to stop the search says why, once (the first to run out may not
    // be the first to stop it); a search stopped before is said by whoever stopped it.
    // A source that cannot stop: the first to run out says it.
    const bool first = !outOfMemory_.exchange(true);
    // Called whether or not this worker was the first to run out, since the two can differ: A may
    // set the flag first while B's stop request gets in first, and then B reports.
    const bool stoppedFirst = requestStop();
    const bool canStop = feed() != nullptr;
    if (canStop ? stoppedFirst : first) {
      try {
        if (error != nullptr) {
          const std::string why = FileSystem::errorText(ENOMEM);
          error->report(
              Report::Entry{Report::Kind::searchStopped, ENOMEM, why, {}, Report::kNoPosition});
        }
      } catch (...) {
        // Not even the entry fits: outOfMemory() still tells.
      }
    }
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown error";
  }
  // Running out of memory leaves failed unset, so that case is not reported a second time here.
  if (failed && error != nullptr) {
    try {
      error->report(
          Report::Entry{Report::Kind::searcherFailed, 0, failure, {}, Report::kNoPosition});
    } catch (...) {
      // The error sink itself failed; nothing is left to report to.
    }
  }
  // Set last, so a ready flag means this worker's counting and error reporting are over. The
  // thread itself may still be returning and needs its join.
  p.set_value(true);
  return true;
}

// Joined threads stay in the pool, and the joinable() test lets a repeated call pass over them.
void SeekerSwarm::waitForFinish() {
  for (std::thread& t : threadPool)
    if (t.joinable()) t.join();
}

// Null when the source is null or does not implement IFeed, which means that it cannot be stopped
// early.
IFeed* SeekerSwarm::feed() const { return dynamic_cast<IFeed*>(source); }

bool SeekerSwarm::requestStop() {
  IFeed* f = feed();
  return f != nullptr && f->requestStop();
}

// Each counter is loaded on its own, so while workers run the fields may not match one another;
// after waitForFinish() they are final.
SeekerSwarm::Totals SeekerSwarm::totals() const {
  Totals t;
  for (int i = 0; i < countedWorkers; ++i) {
    const SearchCounts& c = workerCounts[i].counts;
    t.searched += c.searched.load(std::memory_order_relaxed);
    t.cutShort += c.cutShort.load(std::memory_order_relaxed);
    t.bytesRead += c.bytesRead.load(std::memory_order_relaxed);
    t.taken += c.taken.load(std::memory_order_relaxed);
  }
  return t;
}

SeekerSwarm::Totals SeekerSwarm::closeTotals() {
  std::uint64_t inHand = 0;
  // Every slot is closed before the sum is taken. What the close() calls return is added to
  // cutShort: 1 and 0 from two slots on top of a summed 3 gives 4.
  for (int i = 0; i < countedWorkers; ++i) inHand += workerCounts[i].counts.close();
  Totals t = totals();
  t.cutShort += inHand;
  return t;
}

// Waits up to about 1 ms per flag and gives up at the first unfinished one. True when no worker
// was ever started. The futures are never consumed, so it can be asked again.
bool SeekerSwarm::allFinished() {
  for (std::future<bool>& flag : finishFlags) {
    if (flag.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) return false;
  }
  return true;
}

bool SeekerSwarm::finishedWithin(std::chrono::milliseconds timeout) {
  // One deadline serves all flags: 100 ms with 8 workers means about 100 ms in total, not 800.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::future<bool>& flag : finishFlags) {
    if (flag.wait_until(deadline) == std::future_status::timeout) return false;
  }
  return true;
}

// This and the two factories below return objects made with new, which the caller has to delete.
FileResultRepo* createFileResultRepo() { return new FileResultRepo(); }

OrderedResultRepo* createOrderedResultRepo() { return new OrderedResultRepo(); }

SeekerSwarm* createSeekerSwarm() { return new SeekerSwarm(); }
