#include "conveyor/Conveyor.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "conveyor/Dispatcher.h"
#include "conveyor/OpenAhead.h"
#include "filesystem/Error.h"
#include "filesystem/RemoteFileSystem.h"

namespace {

Dispatcher::Budget queueBudget() {
  return {Conveyor::kQueuedPaths, Conveyor::kQueuedBytes, Conveyor::kIdleTake};
}

}  // namespace

Conveyor::Conveyor()
    : dispatcher(std::make_unique<Dispatcher>(queue_, readAhead, queueBudget(),
                                              FileSystem::DescriptorGate::instance())) {}

Conveyor::Conveyor(std::string& path, std::vector<std::string>& patterns, bool recursive,
                   Sifter::SearchType type)
    : path(path),
      patterns(patterns),
      recursive(recursive),
      type(type),
      dispatcher(std::make_unique<Dispatcher>(queue_, readAhead, queueBudget(),
                                              FileSystem::DescriptorGate::instance())) {}

// Named rvalue references are lvalues: this copies too, and leaves the caller's
// objects as they were.
Conveyor::Conveyor(std::string&& path, std::vector<std::string>&& patterns, bool recursive,
                   Sifter::SearchType type)
    : Conveyor(path, patterns, recursive, type) {}

Conveyor::~Conveyor() {
  // The task reads the settings and writes to the queue until it ends; it no longer
  // waits for consumers to make room.
  dispatcher->endRoomWaits();
  // Nothing opened ahead is taken any more, and no helper lists for the walk now.
  if (openPool_) openPool_->shutdown();
  if (buildFinished.valid()) buildFinished.wait();
}

void Conveyor::initialize(std::string&& path, std::vector<std::string>&& patterns, bool recursive,
                          Sifter::SearchType type) {
  this->path = path;
  this->patterns = patterns;
  this->recursive = recursive;
  this->type = type;
}

void Conveyor::setPath(std::string&& path) { this->path = path; }
void Conveyor::setPatterns(std::vector<std::string>&& patterns) { this->patterns = patterns; }
void Conveyor::setRecursive(bool recursive) { this->recursive = recursive; }
void Conveyor::setType(Sifter::SearchType type) { this->type = type; }
void Conveyor::setOneFileSystem(bool oneFileSystem) { this->oneFileSystem = oneFileSystem; }

void Conveyor::setSkippedDirectory(std::uint64_t device, std::uint64_t inode) {
  skipDevice = device;
  skipInode = inode;
}
void Conveyor::setIoDepth(int depth) { ioDepth = depth; }
void Conveyor::setLatencyThreshold(std::chrono::nanoseconds threshold) {
  probe.setThreshold(threshold);
}

Conveyor& Conveyor::setFileFilter(IFileFilter* filter) {
  fileFilter = filter;
  return *this;
}

Conveyor& Conveyor::setErrorOut(ISave* _saveError) {
  saveError = _saveError;
  return *this;
}

void Conveyor::startBuild() {
  // The walk adds "/" to its start path; found paths begin with that.
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  FileSystem::UniqueFd start(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The probe and the pool belong to one walk. A walk started while an earlier one
  // still runs walks alone (see ReadAhead), unprobed, and opens nothing ahead.
  const bool alone = buildFinished.valid() &&
                     buildFinished.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (!alone) {
    if (openPool_) openPool_->shutdown();
    openPool_.reset();
    probe.reset();
    // A file system of a remote kind: a hint for the probe, which still measures.
    probe.setHint(FileSystem::isRemote(start.get()));
    readAhead.setWindowBytes(ReadAhead::kWindowBytes);
    windowWidened = false;
    const int depth = ioDepth < 0 ? kDefaultIoDepth : ioDepth;
    if (depth > 0) {
      openPool_ =
          std::make_shared<OpenAhead>(start.get(), prefix.size(), static_cast<unsigned>(depth),
                                      [this] { return readAhead.helpOnce(); });
      if (!openPool_->enabled()) openPool_.reset();
    }
  }
  dispatcher->walkStarted();
  std::future<bool> task;
  try {
    task = std::async(std::launch::async, &Conveyor::buildThread, this, !alone);
  } catch (...) {
    dispatcher->walkEnded();
    throw;
  }
  // Releasing the previous future waits for its task, if it still runs.
  buildFinished = std::move(task);
  // Consumers read the root; startBuild is not called while they take paths, and
  // the walks never read it.
  root = std::move(start);
  rootPrefix = std::move(prefix);
  leaseRoot = FileSystem::Root{root.get(), rootPrefix};
}

bool Conveyor::buildThread(bool probed) {
  // Ends this walk however it ends, so consumers stop waiting.
  struct WalkEnd {
    Dispatcher& dispatcher;
    ~WalkEnd() { dispatcher.walkEnded(); }
  } end{*dispatcher};
  savePerPath.store(savesEachPath(), std::memory_order_relaxed);
  try {
    Sifter finder(path, patterns, recursive, static_cast<ISave*>(this), type);
    finder.setOneFileSystem(oneFileSystem);
    finder.setSkippedDirectory(skipDevice, skipInode);
    finder.setStop(&dispatcher->stopFlag());
    finder.setProbe(probed ? &probe : nullptr);
    finder.setFileFilter(fileFilter);
    finder.setErrorOut(saveError).setReadAhead(&readAhead).startBuild();
  } catch (const std::bad_alloc&) {
    walkOutOfMemory_.store(true, std::memory_order_release);
    // Nothing can go on without memory: the searchers stop too, and whoever stops
    // the search first says why.
    if (requestStop()) walkStopped(nullptr);
    walkFailed_.store(true, std::memory_order_release);
  } catch (const std::exception& e) { walkStopped(e.what()); } catch (...) {
    walkStopped("unknown error");
  }
  return true;
}

void Conveyor::walkStopped(const char* what) {
  walkFailed_.store(true, std::memory_order_release);
  // A walk that a stop request cut short has nothing to say: whoever asked for the
  // stop reports why (a walk out of memory asks itself, see buildThread).
  if (saveError == nullptr ||
      (what != nullptr && dispatcher->stopFlag().load(std::memory_order_acquire)))
    return;
  try {
    const std::string why = what != nullptr ? what : FileSystem::errorText(ENOMEM);
    // At the place where the walk's results end, for a sink that keeps positions.
    saveError->report(Report::Entry{
        Report::Kind::walkStopped, what != nullptr ? 0 : ENOMEM, why, {}, queue_.pushedCount()});
  } catch (...) {
    // The error sink failed too: walkFailed() still tells.
  }
}

void Conveyor::waitForFinish() { buildFinished.wait(); }

bool Conveyor::finishedWithin(std::chrono::milliseconds timeout) {
  return !buildFinished.valid() || buildFinished.wait_for(timeout) == std::future_status::ready;
}

std::vector<std::string> Conveyor::getResult() {
  waitForFinish();
  return queue_.snapshot();
}

void Conveyor::save(std::string& file) {
  dispatcher->sending();
  try {
    queue_.enQ(file);
  } catch (...) {
    dispatcher->notSent();
    throw;
  }
  dispatcher->sent(file.size());
}

void Conveyor::Feed::saveBatch(std::vector<std::string>& paths) {
  Dispatcher& d = *owner.dispatcher;
  d.waitForRoom();
  if (d.stopFlag().load(std::memory_order_acquire)) {
    paths.clear();  // nobody will take them
    return;
  }
  if (owner.savePerPath.load(std::memory_order_relaxed)) {
    for (std::string& p : paths) owner.save(p);
    paths.clear();
    return;
  }
  size_t bytes = 0;
  for (const std::string& p : paths) bytes += p.size();
  const size_t items = paths.size();
  // Submitted before they are queued, so that no consumer takes one first. The walk
  // is the only thread that queues: the first position is the count so far.
  if (owner.opensAhead()) {
    if (!owner.windowWidened) {
      owner.readAhead.setWindowBytes(kLatencyWindowBytes);
      owner.windowWidened = true;
    }
    owner.openPool_->submit(owner.queue_.pushedCount(), paths);
  }
  owner.queue_.enQAll(paths);
  d.added(items, bytes);
}

void Conveyor::Feed::wakeHelper() {
  owner.dispatcher->wakeOne();
  if (owner.opensAhead()) owner.openPool_->nudge();
}

bool Conveyor::opensAhead() const { return openPool_ && probe.latencyBound(); }

bool Conveyor::takeOpened(std::uint64_t position, FileSystem::CountedFd& fd, off_t& size) {
  if (!openPool_ || position == kNoPosition) return false;
  if (!openPool_->take(position, fd, size)) return false;
  openedAhead_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t Conveyor::Feed::nextPosition() { return owner.queue_.pushedCount(); }

std::string Conveyor::get() {
  std::string item;
  std::uint64_t position = 0;
  dispatcher->take(item, position, false);
  dropOpened(position);
  return item;
}

std::string Conveyor::getPositioned(std::uint64_t& position) {
  std::string item;
  dispatcher->take(item, position, false);
  dropOpened(position);
  return item;
}

void Conveyor::dropOpened(std::uint64_t position) {
  // These consumers open their files themselves: one opened ahead is closed.
  FileSystem::CountedFd fd;
  off_t size = 0;
  takeOpened(position, fd, size);
}

bool Conveyor::next(FileSystem::Lease& lease) {
  lease.end();
  while (Conveyor::hasMore()) {
    if (!dispatcher->take(lease.path, lease.position, true)) continue;
    lease.grant(*this, true);
    lease.root = &leaseRoot;
    takeOpened(lease.position, lease.opened, lease.openedSize);
    return true;
  }
  return false;
}

void Conveyor::endHold() noexcept { dispatcher->release(); }

void Conveyor::takeBack(FileSystem::Lease& lease) noexcept {
  // Closed on the pool's helpers, so that the consumer does not wait for the close (a
  // round trip on some network file systems); here when there is no pool.
  // Without memory to queue it, the descriptor is closed here.
  if (openPool_) {
    try {
      openPool_->closeLater(std::move(lease.opened));
    } catch (...) {}
  }
  lease.opened.reset();
}

std::uint64_t Conveyor::queuedCount() const {
  // Read the queue first: a path taken in between is then counted twice for a
  // moment rather than missed.
  const std::uint64_t queued = queue_.sizeRelaxed();
  return queue_.taken() + queued;
}

std::uint64_t Conveyor::handedOutCount() const { return queue_.taken(); }

std::uint64_t Conveyor::settledBelow() const { return dispatcher->settledBelow(); }

bool Conveyor::hasMore() {
  // No build has started: only what was saved directly can be handed out.
  if (!buildFinished.valid() && queue_.size() == 0)
    throw std::future_error(std::future_errc::no_state);
  return dispatcher->hasMore();
}

void Conveyor::post(Job& job, size_t pieces) { dispatcher->post(job, pieces); }

void Conveyor::finish(Job& job) { dispatcher->finish(job); }

void Conveyor::useContext(Context* context) { dispatcher->useContext(context); }

void Conveyor::leave() { dispatcher->leave(); }

bool Conveyor::requestStop() {
  const bool first = dispatcher->requestStop();
  if (openPool_) openPool_->stop();
  return first;
}

const std::atomic<bool>& Conveyor::stopFlag() const { return dispatcher->stopFlag(); }

Conveyor* createConveyor() { return new Conveyor(); }
