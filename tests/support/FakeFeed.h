#pragma once

// A feed (IFeed) over a fixed list of paths, for tests that drive a searcher alone and
// look at what its leases did: each path goes out held, at its position, below the
// root when one is given, with a descriptor opened ahead when asked for, and the fake
// counts the holds that began and ended and the descriptors that came back. Kept in
// an object of its own in the support library: it needs the file system layer, which
// only the tests that use it link.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/Lease.h"
#include "filesystem/OpenedFile.h"
#include "interfaces/IFeed.h"
#include "interfaces/IJobs.h"

namespace swarmtest {

// Hands out paths_[i] at positions_[i] (at i when no positions are given). One
// consumer at a time; requestStop from any thread.
class FakeFeed : public IFeed, public IJobs {
 public:
  explicit FakeFeed(std::vector<std::string> paths, std::vector<std::uint64_t> positions = {});
  ~FakeFeed() override;

  // Paths that begin with `dir` + "/" are opened below it (held open O_PATH).
  FakeFeed& withRoot(const std::string& dir);
  // Offers jobs: finish() runs the pieces nobody ran, in reverse order, on a thread of
  // its own that runs no searcher (as other threads may end them).
  FakeFeed& withJobs();
  // Opens each regular file before it goes out and puts the descriptor in the lease.
  FakeFeed& openingAhead();
  // Runs on each path just before it goes out (it may change the file, or stop).
  std::function<void(const std::string&)> beforeEach;

  std::string get() override;
  bool hasMore() override;
  bool next(FileSystem::Lease& lease) override;
  bool requestStop() override { return !stop_.exchange(true); }
  const std::atomic<bool>& stopFlag() const override { return stop_; }
  IJobs* jobs() override { return jobs_ ? this : nullptr; }
  void endHold() noexcept override { ++endedHolds; }
  void takeBack(FileSystem::Lease& lease) noexcept override;

  void useContext(Context*) override {}
  void leave() override { ++leaves; }
  void post(Job&, size_t pieces) override { posted.push_back(pieces); }
  void finish(Job& job) override;

  int nexts = 0;        // next() calls
  int gets = 0;         // get() calls
  int holds = 0;        // leases handed out held
  int endedHolds = 0;   // holds ended, early or with their lease
  int openedAhead = 0;  // descriptors put into leases
  int takenBack = 0;    // descriptors that came back with their lease
  int leaves = 0;
  std::vector<size_t> posted;  // the piece count of each job

 private:
  std::vector<std::string> paths_;
  std::vector<std::uint64_t> positions_;
  size_t next_ = 0;
  std::atomic<bool> stop_{false};
  bool jobs_ = false;
  bool openAhead_ = false;
  int rootFd_ = -1;
  FileSystem::Root root_;
};

// Passes a feed through and counts every path it hands out, as CountingSource does
// for a plain source; `onHandOut`, when given, runs on each path just before the
// consumer gets it. The leases are the inner feed's and end there. The inner feed is
// borrowed. Thread-safe when the inner feed is; the hook must then allow concurrent
// calls.
class CountingFeed : public IFeed {
 public:
  explicit CountingFeed(IFeed& inner, std::function<void(const std::string&)> onHandOut = {})
      : inner_(inner), onHandOut_(std::move(onHandOut)) {}
  bool hasMore() override { return inner_.hasMore(); }
  std::string get() override;
  bool next(FileSystem::Lease& lease) override;
  bool requestStop() override { return inner_.requestStop(); }
  const std::atomic<bool>& stopFlag() const override { return inner_.stopFlag(); }
  IJobs* jobs() override { return inner_.jobs(); }
  void endHold() noexcept override { inner_.endHold(); }
  void takeBack(FileSystem::Lease& lease) noexcept override { inner_.takeBack(lease); }

  // Each non-empty path handed out, with how many times.
  std::map<std::string, int> handedOut() const;
  // Gets that gave an empty string (lost the race for the last path).
  size_t emptyGets() const;

 private:
  void count(const std::string& path);

  IFeed& inner_;
  std::function<void(const std::string&)> onHandOut_;
  mutable std::mutex mtx_;
  std::map<std::string, int> handedOut_;
  size_t emptyGets_ = 0;
};

}  // namespace swarmtest
