#include "seeker/Seeker.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "filesystem/Error.h"
#include "filesystem/FileSystem.h"
#include "interfaces/IRooted.h"
#include "interfaces/IStoppable.h"

namespace {

constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
constexpr std::uint64_t kUnderWay = std::uint64_t{1} << 40;  // one take or answer under way
constexpr std::uint64_t kUnderWayMask = kClosed - kUnderWay;

}  // namespace

bool SearchCounts::take() noexcept {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  do {
    if ((s & kClosed) != 0) return false;
  } while (!state_.compare_exchange_weak(s, s + kUnderWay + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  taken.fetch_add(1, std::memory_order_relaxed);
  state_.fetch_sub(kUnderWay, std::memory_order_release);
  return true;
}

void SearchCounts::answer(std::atomic<std::uint64_t> SearchCounts::*which) noexcept {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  do {
    if ((s & kClosed) != 0) return;
  } while (!state_.compare_exchange_weak(s, s + kUnderWay - 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  if (which != nullptr) (this->*which).fetch_add(1, std::memory_order_relaxed);
  state_.fetch_sub(kUnderWay, std::memory_order_release);
}

std::uint64_t SearchCounts::close() noexcept {
  std::uint64_t s = state_.fetch_or(kClosed, std::memory_order_acq_rel);
  // A searcher between its two steps is running, not waiting on the system: it
  // gets there soon.
  while ((s & kUnderWayMask) != 0) {
    std::this_thread::yield();
    s = state_.load(std::memory_order_acquire);
  }
  return s & (kUnderWay - 1);
}

// A file a Seeker has taken, from the take to its answer; an answer not given when
// it ends (an exception) lets the file go uncounted. One thread.
class Seeker::InHand {
 public:
  explicit InHand(SearchCounts* counts)
      : counts_(counts != nullptr && counts->take() ? counts : nullptr) {}
  ~InHand() { answer(nullptr); }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;
  // The file's answer: one more in `which` (when not null). Only the first counts.
  void answer(std::atomic<std::uint64_t> SearchCounts::*which) noexcept {
    if (counts_ == nullptr) return;
    counts_->answer(which);
    counts_ = nullptr;
  }

 private:
  SearchCounts* counts_;
};

namespace {

// What a Seeker lends to the range pieces it runs for other Seekers of its source:
// its scanner, used when the text and the case mode are the same.
class ScannerContext final : public IJobs::Context {
 public:
  explicit ScannerContext(FileSystem::TextScanner& scanner) : scanner(scanner) {}
  FileSystem::TextScanner& scanner;
};

// Registers a Seeker's context with its source for as long as its search runs, and
// leaves the source when the search ends, however it ends.
class LentScanner {
 public:
  LentScanner(IJobs& jobs, FileSystem::TextScanner& scanner) : jobs_(jobs), context_(scanner) {
    jobs_.useContext(&context_);
  }
  ~LentScanner() {
    jobs_.useContext(nullptr);
    jobs_.leave();
  }
  LentScanner(const LentScanner&) = delete;
  LentScanner& operator=(const LentScanner&) = delete;

 private:
  IJobs& jobs_;
  ScannerContext context_;
};

// The ranges after the first of one file, as jobs: piece i is range i + 1. Owned by
// the Seeker that split the file, on its stack until finish() returns; run() may be
// called on any consumer's thread, for distinct pieces at once.
class RangeJob final : public IJobs::Job {
 public:
  RangeJob(FileSystem::RangeSplit& split, const FileSystem::TextScanner& owner)
      : split_(split),
        text_(owner.text()),
        mode_(owner.caseMode()),
        stop_(owner.stopFlag()),
        bytes_(owner.byteCount()) {}

  void run(size_t piece, IJobs::Context* runner) noexcept override {
    try {
      auto* lent = dynamic_cast<ScannerContext*>(runner);
      if (lent != nullptr && lent->scanner.text() == text_ && lent->scanner.caseMode() == mode_) {
        split_.scan(piece + 1, lent->scanner);
        return;
      }
      // A runner with no scanner for this text: one for this piece alone (a range is
      // large, so its buffer costs little beside the reading).
      FileSystem::TextScanner own(text_, mode_);
      own.setStop(stop_);
      own.setByteCount(bytes_);
      split_.scan(piece + 1, own);
    } catch (const std::bad_alloc&) {
      outOfMemory_.store(true, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown error");
    }
  }

  // Once a range settled the file (or a stop called the scans off), the ranges not
  // yet scanned need no scan.
  bool settled() const noexcept override {
    if (split_.settled()) return true;
    if (stop_ == nullptr || !stop_->load(std::memory_order_relaxed)) return false;
    calledOff_.store(true, std::memory_order_relaxed);
    return true;
  }
  // Whether a stop left ranges unscanned (they were dropped as settled): the file
  // then has no answer unless a range found the text.
  bool calledOff() const { return calledOff_.load(std::memory_order_relaxed); }

  // Whether a piece ran out of memory: the search cannot go on (see Seeker.h).
  bool outOfMemory() const { return outOfMemory_.load(std::memory_order_relaxed); }

  // The description of the first exception a piece raised; empty if none.
  std::string failure() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return failure_;
  }

 private:
  void fail(const char* what) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mtx_);
      if (failure_.empty()) failure_ = what;
    } catch (...) {
      // No memory left even for the description: the piece still counts as ended.
    }
  }

  FileSystem::RangeSplit& split_;
  const std::string& text_;
  const FileSystem::CaseMode mode_;
  const std::atomic<bool>* const stop_;
  std::atomic<std::uint64_t>* const bytes_;
  mutable std::mutex mtx_;
  std::string failure_;
  std::atomic<bool> outOfMemory_{false};
  mutable std::atomic<bool> calledOff_{false};
};

// Ends a getAndHold's hold however the file's search ends.
class Hold {
 public:
  explicit Hold(IJobs& jobs) : jobs_(&jobs) {}
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void release() {
    if (jobs_ != nullptr) std::exchange(jobs_, nullptr)->release();
  }

 private:
  IJobs* jobs_;
};

}  // namespace

Seeker::Seeker() = default;

Seeker::~Seeker() = default;

void Seeker::initialize(std::string& toSearch, IGet* source, ISave* repo) {
  this->toSearch = toSearch;
  this->source = source;
  this->repo = repo;
}

Seeker& Seeker::setErrorOut(ISave* error) {
  this->error = error;
  return *this;
}

Seeker& Seeker::setIgnoreCase(bool ignore) {
  ignoreCase = ignore;
  return *this;
}

Seeker& Seeker::setCounts(SearchCounts* counts) {
  this->counts = counts;
  return *this;
}

Seeker& Seeker::setRangeSettings(const FileSystem::RangeSettings& settings) {
  ranges = settings;
  return *this;
}

Seeker& Seeker::setRecorder(IFileRecorder* recorder) {
  if (recorder != this->recorder) session.reset();
  this->recorder = recorder;
  return *this;
}

void Seeker::startSearch() {
  if (recorder != nullptr && !session) session = recorder->session();
  const FileSystem::CaseMode mode =
      ignoreCase ? FileSystem::CaseMode::ignoreAscii : FileSystem::CaseMode::exact;
  if (!scanner || scanner->text() != toSearch || scanner->caseMode() != mode)
    scanner = std::make_unique<FileSystem::TextScanner>(toSearch, mode);
  // A source that can be stopped stops the scans too, between blocks.
  auto* stoppable = dynamic_cast<IStoppable*>(source);
  scanner->setStop(stoppable != nullptr ? &stoppable->stopFlag() : nullptr);
  scanner->setByteCount(counts != nullptr ? &counts->bytesRead : nullptr);
  // A source that holds its directory open: files are opened below it, following no
  // link swapped in after the walk listed them.
  if (auto* rooted = dynamic_cast<IRooted*>(source)) {
    root = FileSystem::Root{rooted->rootDescriptor(), rooted->rootPath()};
    scanner->setRoot(&root);
  } else {
    scanner->setRoot(nullptr);
  }
  ahead = dynamic_cast<IOpenedAhead*>(source);
  IGetPositioned* positioned = dynamic_cast<IGetPositioned*>(source);
  if (IJobs* jobs = dynamic_cast<IJobs*>(source)) {
    searchWithJobs(*jobs);
    return;
  }
  if (positioned != nullptr) {
    searchPositioned(*positioned);
    return;
  }
  while (source->hasMore()) {
    std::string path = source->get();
    searchFile(path, IGetPositioned::kNoPosition);
  }
}

void Seeker::searchPositioned(IGetPositioned& positioned) {
  std::uint64_t position = IGetPositioned::kNoPosition;
  while (source->hasMore()) {
    std::string path = positioned.getPositioned(position);
    searchFile(path, position);
  }
}

void Seeker::searchWithJobs(IJobs& jobs) {
  LentScanner lent(jobs, *scanner);
  while (source->hasMore()) {
    std::string path;
    std::uint64_t position = IGetPositioned::kNoPosition;
    if (jobs.getAndHold(path, position))
      searchHeld(path, position, jobs);
    else
      searchFile(path, position);
  }
}

void Seeker::searchHeld(std::string& filename, std::uint64_t position, IJobs& jobs) {
  InHand inHand(counts);
  Hold hold(jobs);
  FileSystem::ScanResult r;
  std::string failure;
  try {
    bool fromAhead = false;
    FileSystem::OpenedFile file = openFile(filename, position, fromAhead);
    if (!file.needsReading()) {
      hold.release();
      r = file.settled;
    } else if (!ranges.splits(file.size)) {
      hold.release();
      r = scanWhole(filename, file);
    } else {
      FileSystem::RangeSplit split(file.fd.get(), file.size, ranges.rangeSize);
      RangeJob job(split, *scanner);
      // The first range first: a text near the start costs what it costs unsplit.
      split.scan(0, *scanner);
      if (!split.settled() && split.count() > 1) {
        jobs.post(job, split.count() - 1);
        jobs.finish(job);
        if (job.outOfMemory()) throw std::bad_alloc();
        failure = job.failure();
      }
      r = split.outcome();
      if (job.calledOff() && r.outcome == FileSystem::ScanOutcome::notFound)
        r.outcome = FileSystem::ScanOutcome::stopped;
    }
    if (fromAhead && file.fd.valid()) ahead->closeLater(file.fd.release());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    inHand.answer(nullptr);
    failed(failure, 0, filename, position);
    return;
  }
  saveOutcome(filename, r, position, inHand);
}

FileSystem::OpenedFile Seeker::openFile(const std::string& filename, std::uint64_t position,
                                        bool& fromAhead) {
  int fd = -1;
  std::int64_t size = 0;
  fromAhead = ahead != nullptr && position != IGetPositioned::kNoPosition &&
              ahead->takeOpened(position, fd, size);
  if (fromAhead)
    return scanner->adopt(FileSystem::CountedFd::adopt(fd), static_cast<off_t>(size));
  return scanner->open(filename);
}

void Seeker::saveOutcome(std::string& filename, const FileSystem::ScanResult& r,
                         std::uint64_t position, InHand& file) {
  std::string description;
  int code = 0;
  try {
    switch (r.outcome) {
      case FileSystem::ScanOutcome::found:
        file.answer(&SearchCounts::searched);
        found(filename, position);
        return;
      case FileSystem::ScanOutcome::readError:
        file.answer(nullptr);
        description = FileSystem::errorText(r.error);
        code = r.error;
        break;
      case FileSystem::ScanOutcome::notFound:
        file.answer(&SearchCounts::searched);
        return;
      case FileSystem::ScanOutcome::stopped:
        // Neither a match nor an error: the stop left the file without an answer.
        file.answer(&SearchCounts::cutShort);
        return;
      case FileSystem::ScanOutcome::cannotOpen:
        file.answer(nullptr);
        return;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    description = e.what();
  }
  failed(description, code, filename, position);
}

void Seeker::found(std::string& path, std::uint64_t position) {
  repo->report(Report::Entry::match(path, position));
}

void Seeker::failed(const std::string& text, int code, std::string& path,
                    std::uint64_t position) {
  if (error == nullptr) return;
  error->report(Report::Entry{Report::Kind::fileError, code, text, path, position});
}

void Seeker::searchFile(std::string& filename, std::uint64_t position) {
  // An empty path is a source's way of saying that another consumer took the last
  // item: there is no file (opening it would fail and be skipped), and so nothing a
  // stop could cut short.
  if (filename.empty()) return;
  InHand inHand(counts);
  FileSystem::ScanResult r;
  try {
    r = session ? scanRecorded(filename) : scanner->scanFile(filename);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    inHand.answer(nullptr);
    failed(e.what(), 0, filename, position);
    return;
  }
  saveOutcome(filename, r, position, inHand);
}

FileSystem::ScanResult Seeker::scanRecorded(const std::string& filename) {
  if (scanner->stopFlag() != nullptr && scanner->stopFlag()->load(std::memory_order_relaxed))
    return FileSystem::ScanResult{FileSystem::ScanOutcome::stopped, 0};
  FileSystem::OpenedFile file = scanner->open(filename);
  if (!file.needsReading()) return file.settled;
  return scanWhole(filename, file);
}

FileSystem::ScanResult Seeker::scanWhole(const std::string& filename,
                                         const FileSystem::OpenedFile& file) {
  const bool record = session && session->start(filename, file.fd.get());
  return scanner->scanOpened(file, record ? session.get() : nullptr);
}

Seeker* createSeeker() { return new Seeker(); }
