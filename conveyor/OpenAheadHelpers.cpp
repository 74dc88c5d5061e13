// The helpers of the open-ahead pool: how each starts (and starts the next), and its
// loop, which closes what consumers gave back, runs the walk's listings and opens
// the pending requests in position order within the depth, until a stop. Each helper
// is a detached thread holding its own reference to the shared state
// (OpenAheadState.h), which it takes `lock` for except inside an open, a close or a
// listing.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "conveyor/OpenAhead.h"
#include "conveyor/OpenAheadState.h"
#include "filesystem/Descriptors.h"

using openahead::Request;
using openahead::Step;

bool OpenAhead::launch(const std::shared_ptr<State>& state) {
  try {
    state->starter([state] { help(state); });
    return true;
  } catch (const std::exception&) {
    // No thread (std::system_error) or no memory for one: the helpers there are do
    // the work, or the consumers open for themselves.
    state->helpers.fetch_sub(1);
    return false;
  }
}

void OpenAhead::help(std::shared_ptr<State> state) {
  try {
    serve(state);
  } catch (const std::bad_alloc&) {
    // No memory for the pool's bookkeeping: this helper ends (an open it had taken
    // was settled before anything could throw), and the consumers open what it would
    // have opened.
  }
  state->helpers.fetch_sub(1);
  state->settled.notify_all();
}

void OpenAhead::serve(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock<std::mutex> guard(s.lock);
  bool listedLast = false;  // the last listOne did something: there may be more
  // Cleared when a start failed: where no thread can start, trying again on every
  // turn would only spin, and the opens would never come.
  bool mayStart = true;
  for (;;) {
    s.drain();
    s.dropTaken();
    if (s.stopped) break;
    // The next helper, while the requests outnumber the helpers that wait for them.
    if (mayStart && s.pending.size() > s.idle.load() + 1 && s.claimHelper()) {
      guard.unlock();
      mayStart = launch(state);
      guard.lock();
      continue;
    }
    if (!s.closing.empty()) {
      std::vector<FileSystem::CountedFd> done;
      done.swap(s.closing);
      guard.unlock();
      done.clear();
      guard.lock();
      continue;
    }
    const bool canOpen = !s.pending.empty() && s.room();
    // Listings first: they find the directories and files that the opens after
    // them need, and the walk commits in order behind them.
    if (s.listOne && (s.nudged || listedLast)) {
      if (!listedLast) s.nudged = false;
      ++s.listing;
      guard.unlock();
      bool listed = false;
      try {
        listed = s.listOne();
      } catch (...) {
        // A listing that failed for want of memory is the walk's to report.
      }
      guard.lock();
      --s.listing;
      listedLast = listed;
      // A listing that found work may have found more: another helper joins in.
      if (listed) {
        s.nudged = true;
        if (s.idle.load() > 0) s.work.notify_one();
      }
      if (s.stopped) s.settled.notify_all();
      continue;
    }
    if (!canOpen) {
      // Seq_cst, as submit's: either it sees this helper idle and wakes it (after
      // taking `lock`, so once it waits), or this helper sees its requests.
      s.idle.fetch_add(1, std::memory_order_seq_cst);
      if (!s.hasIncoming.load(std::memory_order_seq_cst) && !(s.listOne && s.nudged.load()))
        s.work.wait(guard);
      s.idle.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    Request r = std::move(s.pending.front());
    s.pending.pop_front();
    // Wakes arrive one at a time (a batch, a take, a listing): each helper that
    // leaves requests behind and room for them wakes the next, so that a batch that
    // finds every helper asleep is opened at the full depth.
    if (!s.pending.empty() && s.idle.load() > 0 && s.inFlight + 1 + s.ready < s.depth)
      s.work.notify_one();
    auto it = s.entries.find(r.position);
    // A thread waiting at the gate for a descriptor comes first: the consumer opens
    // this file itself.
    if (s.gate->waiting() > 0) {
      s.entries.erase(it);
      continue;
    }
    it->second.step = Step::inFlight;
    ++s.inFlight;
    guard.unlock();
    FileSystem::CountedFd fd;
    off_t size = 0;
    bool opened = false;
    try {
      opened = s.opener(s.root.get(), r.relative, fd, size);
    } catch (...) {
      opened = false;  // the consumer opens it itself
    }
    guard.lock();
    --s.inFlight;
    it = s.entries.find(r.position);
    if (!opened || s.stopped || it == s.entries.end() || it->second.step == Step::abandoned) {
      if (it != s.entries.end()) {
        it->second.wakeWaiter();
        s.entries.erase(it);
      }
      guard.unlock();
      fd.reset();
      guard.lock();
      continue;
    }
    it->second.step = Step::ready;
    it->second.fd = std::move(fd);
    it->second.size = size;
    ++s.ready;
    it->second.wakeWaiter();
  }
}

OpenAhead::Starter OpenAhead::defaultStarter() {
  return [](std::function<void()> help) { std::thread(std::move(help)).detach(); };
}
