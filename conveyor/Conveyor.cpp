#include "conveyor/Conveyor.h"

#include <memory>
#include <typeinfo>
#include <utility>

#include "conveyor/JobBoard.h"

Conveyor::Conveyor() : jobs(std::make_unique<JobBoard>([this] { repo.nudgeAll(); })) {}

Conveyor::Conveyor(std::string& path, std::vector<std::string>& patterns, bool recursive,
                   Sifter::SearchType type)
    : path(path),
      patterns(patterns),
      recursive(recursive),
      type(type),
      jobs(std::make_unique<JobBoard>([this] { repo.nudgeAll(); })) {}

// Named rvalue references are lvalues: this copies too, and leaves the caller's
// objects as they were.
Conveyor::Conveyor(std::string&& path, std::vector<std::string>&& patterns, bool recursive,
                   Sifter::SearchType type)
    : Conveyor(path, patterns, recursive, type) {}

Conveyor::~Conveyor() {
  // The task reads the settings and writes to the queue until it ends; it no longer
  // waits for consumers to make room.
  repo.stopWaits();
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

Conveyor& Conveyor::setErrorOut(ISave* _saveError) {
  saveError = _saveError;
  return *this;
}

void Conveyor::startBuild() {
  repo.addProducer();
  std::future<bool> task;
  try {
    task = std::async(std::launch::async, &Conveyor::buildThread, this);
  } catch (...) {
    repo.producerDone();
    throw;
  }
  // Releasing the previous future waits for its task, if it still runs.
  buildFinished = std::move(task);
}

bool Conveyor::buildThread() {
  // Ends this producer however the walk ends, so consumers stop waiting.
  struct ProducerEnd {
    BlockingQueue<std::string>& queue;
    ~ProducerEnd() { queue.producerDone(); }
  } end{repo};
  savePerPath.store(typeid(*this) != typeid(Conveyor), std::memory_order_relaxed);
  Sifter finder(path, patterns, recursive, static_cast<ISave*>(this), type);
  finder.setOneFileSystem(oneFileSystem);
  finder.setErrorOut(saveError).setReadAhead(&readAhead).startBuild();
  return true;
}

void Conveyor::waitForFinish() { buildFinished.wait(); }

std::vector<std::string> Conveyor::getResult() {
  waitForFinish();
  std::vector<std::string> list;
  while (repo.size() != 0) list.push_back(repo.deQ());
  requeued.fetch_add(list.size(), std::memory_order_relaxed);
  for (const std::string& p : list) repo.enQ(p);
  return list;
}

void Conveyor::save(std::string& file) { repo.enQ(file); }

void Conveyor::Feed::saveBatch(std::vector<std::string>& paths) {
  owner.repo.waitForRoom(kQueuedPaths, kQueuedBytes, kIdleTake);
  if (owner.savePerPath.load(std::memory_order_relaxed)) {
    for (std::string& p : paths) owner.save(p);
    paths.clear();
    return;
  }
  owner.repo.enQAll(paths);
}

void Conveyor::Feed::wakeHelper() { owner.repo.nudge(); }

std::uint64_t Conveyor::Feed::nextPosition() {
  return owner.repo.pushedCount() - owner.requeued.load(std::memory_order_relaxed);
}

std::string Conveyor::get() {
  std::string item;
  if (repo.deQOrDone(item)) return item;
  return std::string();
}

std::string Conveyor::getPositioned(std::uint64_t& position) {
  std::string item;
  std::uint64_t taken = 0;
  if (repo.deQOrDone(item, taken)) {
    position = taken - requeued.load(std::memory_order_relaxed);
    return item;
  }
  position = kNoPosition;
  return std::string();
}

std::uint64_t Conveyor::queuedCount() const {
  // Read the queue first: a path taken in between is then counted twice for a
  // moment rather than missed.
  const std::uint64_t queued = repo.sizeRelaxed();
  return repo.takenRelaxed() + queued - requeued.load(std::memory_order_relaxed);
}

std::uint64_t Conveyor::handedOutCount() const {
  return repo.takenRelaxed() - requeued.load(std::memory_order_relaxed);
}

bool Conveyor::hasMore() {
  if (!buildFinished.valid()) {
    // No build has started: only what was saved directly can be handed out.
    if (repo.size() != 0) return true;
    throw std::future_error(std::future_errc::no_state);
  }
  for (;;) {
    if (repo.hasItems()) return true;
    // Nothing to take yet: scan a piece of another consumer's file, or list a
    // directory for the finder, rather than sleep.
    if (jobs->runOnePiece()) continue;
    if (readAhead.helpOnce()) continue;
    switch (repo.waitNotEmptyDoneOrNudged([this] { return jobs->hasPieces(); })) {
      case BlockingQueue<std::string>::Wake::item:
        return true;
      case BlockingQueue<std::string>::Wake::done:
        return false;
      case BlockingQueue<std::string>::Wake::nudged:
        break;
    }
  }
}

bool Conveyor::getAndHold(std::string& item, std::uint64_t& position) {
  std::uint64_t taken = 0;
  if (repo.deQOrDoneAndAddProducer(item, taken, [this] { return jobs->hasPieces(); })) {
    position = taken - requeued.load(std::memory_order_relaxed);
    return true;
  }
  position = kNoPosition;
  return false;
}

void Conveyor::release() { repo.producerDone(); }

void Conveyor::post(Job& job, size_t pieces) { jobs->post(job, pieces); }

void Conveyor::finish(Job& job) { jobs->finish(job); }

Conveyor* createConveyor() { return new Conveyor(); }
