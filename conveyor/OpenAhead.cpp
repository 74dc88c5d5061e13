#include "conveyor/OpenAhead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "filesystem/Descriptors.h"
#include "filesystem/UniqueFd.h"

namespace {

enum class Step { pending, inFlight, ready, abandoned };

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

struct Request {
  std::uint64_t position;
  std::string relative;
};

}  // namespace

// Everything the helpers touch; shared by the owner and every helper, freed by the
// last. All of it under `lock`, except what is set at construction, the atomics and
// `incoming`: the walk hands its requests over under `inLock` alone, so that it does
// not queue behind the helpers and consumers for `lock`.
struct OpenAhead::State {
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
  std::condition_variable work;      // helpers wait here for a request or a stop
  std::condition_variable settled;   // shutdown() waits here for helpers to leave listOne
  std::deque<Request> pending;       // in position order; may hold taken ones
  std::vector<FileSystem::CountedFd> closing;  // descriptors to close, before any open
  std::unordered_map<std::uint64_t, Entry> entries;  // pending, in flight or ready
  size_t inFlight = 0;
  size_t ready = 0;
  std::atomic<size_t> helpers{0};  // changed by claimHelper and a helper's end
  std::atomic<size_t> idle{0};     // helpers waiting on `work`; changed under `lock`
  size_t listing = 0;  // helpers inside listOne
  bool stopped = false;
  // Set by the first submit, before its paths are queued: until then take() has
  // nothing to find and takes no lock (a tree that is not latency-bound).
  std::atomic<bool> submitted{false};
  std::atomic<bool> nudged{false};  // listOne may find work

  bool room() const { return inFlight + ready < depth; }
  // Counts one more helper unless there are `depth` already; whether it did.
  bool claimHelper() {
    size_t h = helpers.load(std::memory_order_relaxed);
    while (h < depth && !helpers.compare_exchange_weak(h, h + 1)) {
    }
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
      if (it != entries.end() && it->second.step == Step::pending) break;
      pending.pop_front();
    }
  }
};

std::uint64_t OpenAhead::descriptorCap(std::uint64_t softLimit) {
  const std::uint64_t quarter = softLimit / 4;
  return quarter > kReservedDescriptors ? quarter - kReservedDescriptors : 0;
}

OpenAhead::OpenAhead(int root, size_t prefix, unsigned depth, std::function<bool()> listOne,
                     Opener opener, Starter starter, const FileSystem::DescriptorGate& gate)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.prefix = prefix;
  s.root = FileSystem::UniqueFd(root >= 0 ? ::fcntl(root, F_DUPFD_CLOEXEC, 0) : -1);
  s.depth = static_cast<unsigned>(std::min<std::uint64_t>(
      depth, descriptorCap(FileSystem::DescriptorGate::softLimit())));
  if (!s.root) s.depth = 0;
  s.listOne = std::move(listOne);
  s.opener = std::move(opener);
  s.starter = std::move(starter);
  s.gate = &gate;
}

OpenAhead::~OpenAhead() { shutdown(); }

bool OpenAhead::enabled() const { return state_->depth > 0; }

void OpenAhead::submit(std::uint64_t first, const std::vector<std::string>& paths) {
  State& s = *state_;
  if (s.depth == 0 || paths.empty()) return;
  std::vector<Request> relative;
  relative.reserve(paths.size());
  for (const std::string& p : paths) {
    if (p.size() > s.prefix) relative.push_back({first, p.substr(s.prefix)});
    ++first;
  }
  {
    std::lock_guard<std::mutex> guard(s.inLock);
    if (s.closed) return;
    if (s.incoming.empty()) {
      s.incoming.swap(relative);
    } else {
      for (Request& r : relative) s.incoming.push_back(std::move(r));
    }
    s.hasIncoming.store(true, std::memory_order_seq_cst);
  }
  s.submitted.store(true, std::memory_order_release);
  // The first helper; each helper starts the next while requests outnumber the idle
  // ones (see help), so that the walk starts one thread at most.
  if (s.helpers.load(std::memory_order_relaxed) == 0 && s.claimHelper()) {
    launch(state_);
    return;
  }
  s.wakeIdle();
}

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

void OpenAhead::nudge() {
  State& s = *state_;
  if (!s.listOne || s.depth == 0) return;
  if (s.nudged.exchange(true, std::memory_order_seq_cst)) return;  // a helper is on its way
  // Listings need helpers too when there is nothing to open (the walk alone).
  if (s.idle.load(std::memory_order_seq_cst) == 0) {
    if (s.claimHelper()) launch(state_);
    return;
  }
  s.wakeIdle();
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

bool OpenAhead::take(std::uint64_t position, FileSystem::CountedFd& fd, off_t& size) {
  State& s = *state_;
  if (s.depth == 0 || !s.submitted.load(std::memory_order_acquire)) return false;
  std::unique_lock<std::mutex> guard(s.lock);
  s.drain();
  auto it = s.entries.find(position);
  if (it == s.entries.end()) return false;
  if (it->second.step == Step::pending) {
    s.entries.erase(it);
    s.dropTaken();
    return false;
  }
  while (it->second.step == Step::inFlight && !s.stopped) {
    std::condition_variable mine;
    it->second.waiter = &mine;
    mine.wait(guard);
    it = s.entries.find(position);
    if (it == s.entries.end()) return false;  // its open failed
    it->second.waiter = nullptr;
  }
  if (it->second.step != Step::ready) {
    // A stop came while it was opened: its helper closes what it gets.
    it->second.step = Step::abandoned;
    return false;
  }
  fd = std::move(it->second.fd);
  size = it->second.size;
  s.entries.erase(it);
  --s.ready;
  const bool wake = s.idle > 0 && !s.pending.empty();  // room for one more
  guard.unlock();
  if (wake) s.work.notify_one();
  return true;
}

void OpenAhead::closeLater(FileSystem::CountedFd&& fd) {
  State& s = *state_;
  FileSystem::CountedFd now = std::move(fd);
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stopped || s.helpers == 0) return;  // closed here, as `now` goes
    s.closing.push_back(std::move(now));
    // A helper coming back from an open or a listing closes it; wake one only when
    // none will come back.
    wake = s.idle > 0 && s.inFlight == 0 && s.listing == 0;
  }
  if (wake) s.work.notify_one();
}

void OpenAhead::stop() {
  State& s = *state_;
  std::vector<FileSystem::CountedFd> unused;
  {
    std::unique_lock<std::mutex> guard(s.lock);
    {
      std::lock_guard<std::mutex> in(s.inLock);
      s.closed = true;
      s.incoming.clear();
      s.hasIncoming.store(false);
    }
    s.stopped = true;
    for (FileSystem::CountedFd& fd : s.closing) unused.push_back(std::move(fd));
    s.closing.clear();
    s.pending.clear();
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      if (it->second.step == Step::ready) {
        unused.push_back(std::move(it->second.fd));
        it = s.entries.erase(it);
      } else if (it->second.step == Step::inFlight) {
        it->second.wakeWaiter();
        (it++)->second.step = Step::abandoned;
      } else {
        it = s.entries.erase(it);
      }
    }
    s.ready = 0;
    s.work.notify_all();
    s.settled.notify_all();
  }
  unused.clear();  // closed, and counted, outside the lock
}

void OpenAhead::shutdown() {
  stop();
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.lock);
  // listOne borrows its owner's objects: nobody is inside it once this returns.
  s.settled.wait(guard, [&] { return s.listing == 0; });
}

size_t OpenAhead::inFlight() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->inFlight;
}

size_t OpenAhead::held() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->ready;
}

size_t OpenAhead::helpers() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->helpers;
}

size_t OpenAhead::idle() const {
  // Changed under the lock, and a helper holds it from its count to its wait.
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->idle;
}

OpenAhead::Starter OpenAhead::defaultStarter() {
  return [](std::function<void()> help) { std::thread(std::move(help)).detach(); };
}

OpenAhead::Opener OpenAhead::defaultOpener() {
  return [](int root, const std::string& relative, FileSystem::CountedFd& fd, off_t& size) {
    int error = 0;
    const FileSystem::Root below{root, std::string()};
    fd = FileSystem::CountedFd::tryOpen(relative, error, &below);
    if (!fd.valid()) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd.reset();
      return false;
    }
    size = st.st_size;
    return true;
  };
}
