#pragma once

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blockingqueue/BlockingQueue.h"
#include "interfaces/Export.h"
#include "interfaces/IGet.h"
#include "interfaces/ISave.h"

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

 private:
  BlockingQueue<std::string> result;
};

// Searches, with a fixed number of worker threads, every file whose path one source
// hands out; each worker runs its own Seeker over the shared source and sinks.
// Calling order: initialize, optionally setErrorOut, startSearch, waitForFinish,
// optionally allFinished; then read the sinks and delete the swarm. The source and
// sinks are borrowed. A worker that meets an error its Seeker does not handle
// records it in the error sink and ends; the others go on.
//
// The destructor is not virtual and is compiled into the caller: every started
// worker must have been joined by waitForFinish before the swarm is destroyed.
class SWARM_EXPORT SeekerSwarm {
 public:
  SeekerSwarm() = default;
  SeekerSwarm(std::string& toSearch, IGet* source, ISave* repo, int threadNum)
      : threadNum(threadNum), toSearch(toSearch), source(source), repo(repo) {}
  SeekerSwarm(const SeekerSwarm&) = delete;
  SeekerSwarm& operator=(const SeekerSwarm&) = delete;

  void initialize(std::string& toSearch, IGet* source, ISave* repo, int threadNum);
  // Stores the error sink (null removes it) and returns the swarm itself.
  SeekerSwarm& setErrorOut(ISave* error);
  // Starts threadNum workers and returns. If a thread cannot be started the
  // std::system_error passes out; the workers already started keep running.
  void startSearch();
  // Joins every started worker, first created first.
  void waitForFinish();
  // Whether every worker has finished its search, waiting at most 1 ms on each.
  bool allFinished();

 private:
  bool searchThread(std::promise<bool> p);

  int threadNum = 0;
  std::string toSearch;
  IGet* source = nullptr;
  ISave* repo = nullptr;
  ISave* error = nullptr;
  std::vector<std::thread> threadPool;
  std::vector<std::future<bool>> finishFlags;
};

extern "C" {
// New objects made with `new`; the caller owns and deletes them.
SWARM_EXPORT FileResultRepo* createFileResultRepo();
SWARM_EXPORT SeekerSwarm* createSeekerSwarm();
}
