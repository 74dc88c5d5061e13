/*
 * Feeds a stage from a list, keeps or rejects what it saves, and tallies what passes between. The
 * sinks and the counting source guard their counters with a mutex, and release it before they
 * throw, call the inner source or run the hook.
 */
#include "tests/support/Fakes.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace swarmtest {

std::string VectorSource::get() {
  ++gets;
  // Past the end at() throws std::out_of_range, so a consumer asks hasMore() first; gets has
  // counted the call by then.
  return paths_.at(next_++);
}

bool VectorSource::hasMore() {
  ++hasMoreCalls;
  return next_ < paths_.size();
}

void RecordingSink::save(std::string& item) {
  std::lock_guard<std::mutex> lock(mtx_);
  items_.push_back(item);
}

std::vector<std::string> RecordingSink::items() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return items_;
}

void FaultySink::save(std::string& item) {
  bool fail;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    // The predicate runs under the lock, so it must not call saves(), which takes the same mutex.
    // With atSave(2) the first save passes 1 and is kept; the second passes 2 and throws.
    fail = when_(item, ++saves_);
  }
  if (!fail) {
    RecordingSink::save(item);
    return;
  }
  switch (what_) {
    case What::standard:
      throw std::runtime_error(message_);
    case What::nonStandard:
      throw 42;
    case What::outOfMemory:
      throw std::bad_alloc();
  }
}

int FaultySink::saves() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return saves_;
}

CountingSource::CountingSource(IGet* inner, std::function<void(const std::string&)> onHandOut)
    : inner_(inner), onHandOut_(std::move(onHandOut)) {}

bool CountingSource::hasMore() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    ++calls_;
  }
  return inner_ != nullptr && inner_->hasMore();
}

std::string CountingSource::get() {
  std::string path = inner_ != nullptr ? inner_->get() : std::string();
  count(path);
  return path;
}

void CountingSource::count(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    ++calls_;
    if (path.empty())
      ++emptyGets_;
    else
      ++handedOut_[path];
  }
  // Outside the lock, so the hook may call handedOut(), which already includes this path.
  if (onHandOut_ && !path.empty()) onHandOut_(path);
}

int CountingSource::calls() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return calls_;
}

std::map<std::string, int> CountingSource::handedOut() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return handedOut_;
}

size_t CountingSource::emptyGets() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return emptyGets_;
}

}  // namespace swarmtest
