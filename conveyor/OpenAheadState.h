#pragma once

// What the owner of an OpenAhead and its helper threads share: the requests the walk
// submitted, the entries the helpers open them into, the descriptors to close, and
// the counts that bound them. Owned through a shared_ptr by the OpenAhead and by each
// helper, freed by the last of them, so that a helper stuck in an open outlives its
// owner safely. Internal to the open-ahead pool (OpenAhead.cpp, the owner's side;
// OpenAheadHelpers.cpp, the helpers'); not installed.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conveyor/OpenAhead.h"
#include "filesystem/Descriptors.h"
#include "filesystem/UniqueFd.h"

namespace openahead {

// Where the open of one submitted position stands; abandoned: a stop or the consumer
// gave up on it while it was in flight, and its helper closes what it gets.
enum class Step { pending, inFlight, ready, abandoned };

// One submitted position, from its submission until its consumer takes it or it is
// dropped.
struct Entry {
  Step step = Step::pending;
  FileSystem::CountedFd fd;
  off_t size = 0;
  // The consumer waiting in take() for this open, on a condition of its own stack:
  // only it is woken when the open ends. Notified under the state's lock, so that it
  // is still waiting (and its condition alive) when notified.
  std::condition_variable* waiter = nullptr;

  void wakeWaiter() {
    if (waiter != nullptr) waiter->notify_one();
  }
};

// A submitted path, below the root, waiting for a helper to open it.
struct Request {
  std::uint64_t position;
  std::string relative;
};

}  // namespace openahead

// Everything the helpers touch; shared by the owner and every helper, freed by the
// last. All of it under `lock`, except what is set at construction, the atomics and
// `incoming`: the walk hands its requests over under `inLock` alone, so that it does
// not queue behind the helpers and consumers for `lock`.
struct OpenAhead::State {
  using Entry = openahead::Entry;
  using Request = openahead::Request;

  FileSystem::UniqueFd root;  // a duplicate of the owner's root
  size_t prefix = 0;          // the bytes of a submitted path that name the root
  unsigned depth = 0;
  std::function<bool()> listOne;
  Opener opener;
  Starter starter;
  const FileSystem::DescriptorGate* gate = nullptr;  // its waiters come first

  std::mutex inLock;              // guards incoming; taken inside `lock`, or alone
  std::vector<Request> incoming;  // submitted, not yet among the entries
  bool closed = false;            // under inLock: stopped, takes no more
  std::atomic<bool> hasIncoming{false};

  mutable std::mutex lock;
  std::condition_variable work;                // helpers wait here for a request or a stop
  std::condition_variable settled;             // shutdown() waits here for helpers to leave listOne
  std::deque<Request> pending;                 // in position order; may hold taken ones
  std::vector<FileSystem::CountedFd> closing;  // descriptors to close, before any open
  std::unordered_map<std::uint64_t, Entry> entries;  // pending, in flight or ready
  size_t inFlight = 0;
  size_t ready = 0;
  std::atomic<size_t> helpers{0};  // changed by claimHelper and a helper's end
  std::atomic<size_t> idle{0};     // helpers waiting on `work`; changed under `lock`
  size_t listing = 0;              // helpers inside listOne
  bool stopped = false;
  // Set by the first submit, before its paths are queued: until then take() has
  // nothing to find and takes no lock (a tree that is not latency-bound).
  std::atomic<bool> submitted{false};
  std::atomic<bool> nudged{false};  // listOne may find work

  bool room() const { return inFlight + ready < depth; }
  // Counts one more helper unless there are `depth` already; whether it did.
  bool claimHelper() {
    size_t h = helpers.load(std::memory_order_relaxed);
    while (h < depth && !helpers.compare_exchange_weak(h, h + 1)) {}
    return h < depth;
  }
  // Moves the submitted requests among the entries. Under `lock`.
  void drain() {
    if (!hasIncoming.load(std::memory_order_seq_cst)) return;
    std::vector<Request> taken;
    {
      std::lock_guard<std::mutex> guard(inLock);
      taken.swap(incoming);
      hasIncoming.store(false, std::memory_order_seq_cst);
    }
    for (Request& r : taken) {
      entries.emplace(r.position, Entry{});
      pending.push_back(std::move(r));
    }
  }
  // Wakes one helper waiting on `work`, if any. Taking `lock` first makes sure that a
  // helper that saw nothing to do is inside its wait by then.
  void wakeIdle() {
    if (idle.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> guard(lock); }
    work.notify_one();
  }
  // Drops requests at the front whose consumer has taken the position already.
  void dropTaken() {
    while (!pending.empty()) {
      auto it = entries.find(pending.front().position);
      if (it != entries.end() && it->second.step == openahead::Step::pending) break;
      pending.pop_front();
    }
  }
};
