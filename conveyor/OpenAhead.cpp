// The owner's side of the open-ahead pool: its descriptor budget (the cap and the
// depth), the walk's submissions, the consumers' takes and closes, and the stop. The
// helpers that do the opens are in OpenAheadHelpers.cpp; what both sides touch is the
// shared state of OpenAheadState.h, under its locks. Thread-safety as OpenAhead.h
// says: submit from the walk's thread, the rest from any thread.

#include "conveyor/OpenAhead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "conveyor/OpenAheadState.h"
#include "filesystem/Descriptors.h"
#include "filesystem/UniqueFd.h"

using openahead::Request;
using openahead::Step;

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
  s.depth = static_cast<unsigned>(
      std::min<std::uint64_t>(depth, descriptorCap(FileSystem::DescriptorGate::softLimit())));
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
