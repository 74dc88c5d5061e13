/*
 * Serves a fixed list of paths as leases or plain strings and tallies what happens to them. Both
 * ways of taking a path advance one shared index, so an entry goes out once. After a stop or at
 * the end of the list they come back empty-handed, yet the call still counts. A wrapper forwards
 * to another feed and records the paths that pass.
 */
#include "tests/support/FakeFeed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace swarmtest {

FakeFeed::FakeFeed(std::vector<std::string> paths, std::vector<std::uint64_t> positions)
    : paths_(std::move(paths)), positions_(std::move(positions)) {}

FakeFeed::~FakeFeed() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

FakeFeed& FakeFeed::withRoot(const std::string& dir) {
  rootFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  root_ = FileSystem::Root{rootFd_, dir + "/"};
  return *this;
}

FakeFeed& FakeFeed::withJobs() {
  jobs_ = true;
  return *this;
}

FakeFeed& FakeFeed::openingAhead() {
  openAhead_ = true;
  return *this;
}

bool FakeFeed::hasMore() { return !stop_.load() && next_ < paths_.size(); }

std::string FakeFeed::get() {
  ++gets;
  if (!hasMore()) return {};
  const std::string& path = paths_[next_++];
  if (beforeEach) beforeEach(path);
  return path;
}

bool FakeFeed::next(FileSystem::Lease& lease) {
  ++nexts;
  lease.end();
  if (!hasMore()) return false;
  const size_t i = next_++;
  lease.path = paths_[i];
  // With positions {10, 20} and three paths, the third goes out at its index, 2.
  lease.position = i < positions_.size() ? positions_[i] : i;
  // Runs after the stop check, so a hook that requests a stop still lets this path out, and before
  // the stat, so a size it changes shows in openedSize.
  if (beforeEach) beforeEach(lease.path);
  lease.grant(*this, true);
  ++holds;
  if (rootFd_ >= 0) lease.root = &root_;
  struct stat st {};
  if (openAhead_ && ::stat(lease.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    int err = 0;
    lease.opened = FileSystem::CountedFd(lease.path, err);
    lease.openedSize = st.st_size;
    if (lease.opened.valid()) ++openedAhead;
  }
  return true;
}

void FakeFeed::takeBack(FileSystem::Lease& lease) noexcept {
  ++takenBack;
  lease.opened.reset();
}

void FakeFeed::finish(Job& job) {
  // The captured references stay valid because join() ends the thread before the return. Needs an
  // earlier post(); with 3 pieces posted last, the order is 2, 1, 0.
  std::thread([&] {
    for (size_t i = posted.back(); i-- > 0;) job.run(i, nullptr);
  }).join();
}

std::string CountingFeed::get() {
  std::string path = inner_.get();
  count(path);
  return path;
}

bool CountingFeed::next(FileSystem::Lease& lease) {
  const bool took = inner_.next(lease);
  // A next() that yields nothing is not counted, so emptyGets_ grows through get() alone.
  if (took) count(lease.path);
  return took;
}

void CountingFeed::count(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    if (path.empty())
      ++emptyGets_;
    else
      ++handedOut_[path];
  }
  if (onHandOut_ && !path.empty()) onHandOut_(path);
}

std::map<std::string, int> CountingFeed::handedOut() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return handedOut_;
}

size_t CountingFeed::emptyGets() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return emptyGets_;
}

}  // namespace swarmtest
