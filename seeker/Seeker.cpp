#include "seeker/Seeker.h"

#include <exception>
#include <mutex>
#include <utility>

#include "filesystem/Error.h"
#include "filesystem/FileSystem.h"

namespace {

// The scanner of the Seeker that runs on this thread, while its startSearch runs
// over a source with jobs; the ranges this thread scans for other Seekers use it
// when the text and the case mode are the same.
thread_local FileSystem::TextScanner* tlsScanner = nullptr;

class ScannerOfThisThread {
 public:
  explicit ScannerOfThisThread(FileSystem::TextScanner* s) : saved_(tlsScanner) { tlsScanner = s; }
  ~ScannerOfThisThread() { tlsScanner = saved_; }
  ScannerOfThisThread(const ScannerOfThisThread&) = delete;
  ScannerOfThisThread& operator=(const ScannerOfThisThread&) = delete;

 private:
  FileSystem::TextScanner* saved_;
};

// The ranges after the first of one file, as jobs: piece i is range i + 1. Owned by
// the Seeker that split the file, on its stack until finish() returns; run() may be
// called on any consumer's thread, for distinct pieces at once.
class RangeJob final : public IJobs::Job {
 public:
  RangeJob(FileSystem::RangeSplit& split, const FileSystem::TextScanner& owner)
      : split_(split), text_(owner.text()), mode_(owner.caseMode()) {}

  void run(size_t piece) noexcept override {
    try {
      FileSystem::TextScanner* s = tlsScanner;
      if (s == nullptr || s->text() != text_ || s->caseMode() != mode_) {
        // A thread with no Seeker of the same text: a scanner of its own, kept.
        thread_local std::unique_ptr<FileSystem::TextScanner> spare;
        if (!spare || spare->text() != text_ || spare->caseMode() != mode_)
          spare = std::make_unique<FileSystem::TextScanner>(text_, mode_);
        s = spare.get();
      }
      split_.scan(piece + 1, *s);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown error");
    }
  }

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
  mutable std::mutex mtx_;
  std::string failure_;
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

Seeker& Seeker::setRangeSettings(const FileSystem::RangeSettings& settings) {
  ranges = settings;
  return *this;
}

void Seeker::startSearch() {
  const FileSystem::CaseMode mode =
      ignoreCase ? FileSystem::CaseMode::ignoreAscii : FileSystem::CaseMode::exact;
  if (!scanner || scanner->text() != toSearch || scanner->caseMode() != mode)
    scanner = std::make_unique<FileSystem::TextScanner>(toSearch, mode);
  IGetPositioned* positioned = dynamic_cast<IGetPositioned*>(source);
  ISavePositioned* repoAt = dynamic_cast<ISavePositioned*>(repo);
  ISavePositioned* errorAt = dynamic_cast<ISavePositioned*>(error);
  if (IJobs* jobs = dynamic_cast<IJobs*>(source)) {
    const bool keepPositions = positioned != nullptr && (repoAt != nullptr || errorAt != nullptr);
    searchWithJobs(*jobs, keepPositions ? repoAt : nullptr, keepPositions ? errorAt : nullptr);
    return;
  }
  if (positioned != nullptr && (repoAt != nullptr || errorAt != nullptr)) {
    searchPositioned(*positioned, repoAt, errorAt);
    return;
  }
  while (source->hasMore()) {
    std::string path = source->get();
    searchFile(path);
  }
}

void Seeker::searchPositioned(IGetPositioned& positioned, ISavePositioned* repoAt,
                              ISavePositioned* errorAt) {
  std::uint64_t position = IGetPositioned::kNoPosition;
  while (source->hasMore()) {
    std::string path = positioned.getPositioned(position);
    searchFile(path, position, repoAt, errorAt);
  }
}

void Seeker::searchWithJobs(IJobs& jobs, ISavePositioned* repoAt, ISavePositioned* errorAt) {
  ScannerOfThisThread mine(scanner.get());
  while (source->hasMore()) {
    std::string path;
    std::uint64_t position = IGetPositioned::kNoPosition;
    if (jobs.getAndHold(path, position))
      searchHeld(path, position, repoAt, errorAt, jobs);
    else
      searchFile(path, position, repoAt, errorAt);
  }
}

void Seeker::searchHeld(std::string& filename, std::uint64_t position, ISavePositioned* repoAt,
                        ISavePositioned* errorAt, IJobs& jobs) {
  Hold hold(jobs);
  FileSystem::ScanResult r;
  std::string failure;
  try {
    FileSystem::OpenedFile file = scanner->open(filename);
    if (!file.needsReading()) {
      hold.release();
      r = file.settled;
    } else if (!ranges.splits(file.size)) {
      hold.release();
      r = scanner->scanOpened(file);
    } else {
      FileSystem::RangeSplit split(file.fd.get(), file.size, ranges.rangeSize);
      RangeJob job(split, *scanner);
      // The first range first: a text near the start costs what it costs unsplit.
      split.scan(0, *scanner);
      if (!split.settled() && split.count() > 1) {
        jobs.post(job, split.count() - 1);
        jobs.finish(job);
        failure = job.failure();
      }
      r = split.outcome();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    saveError(failure, filename, position, errorAt);
    return;
  }
  saveOutcome(filename, r, position, repoAt, errorAt);
}

void Seeker::saveOutcome(std::string& filename, const FileSystem::ScanResult& r,
                         std::uint64_t position, ISavePositioned* repoAt,
                         ISavePositioned* errorAt) {
  std::string description;
  try {
    switch (r.outcome) {
      case FileSystem::ScanOutcome::found:
        if (repoAt != nullptr)
          repoAt->savePositioned(filename, position);
        else
          repo->save(filename);
        return;
      case FileSystem::ScanOutcome::readError:
        description = FileSystem::errorText(r.error);
        break;
      case FileSystem::ScanOutcome::notFound:
      case FileSystem::ScanOutcome::cannotOpen:
      case FileSystem::ScanOutcome::stopped:
        return;
    }
  } catch (const std::exception& e) {
    description = e.what();
  }
  saveError(description, filename, position, errorAt);
}

void Seeker::saveError(const std::string& description, std::string& filename,
                       std::uint64_t position, ISavePositioned* errorAt) {
  if (error == nullptr) return;
  std::string entry = description + ": " + filename;
  if (errorAt != nullptr)
    errorAt->savePositioned(entry, position);
  else
    error->save(entry);
}

void Seeker::searchFile(std::string& filename) {
  searchFile(filename, IGetPositioned::kNoPosition, nullptr, nullptr);
}

void Seeker::searchFile(std::string& filename, std::uint64_t position, ISavePositioned* repoAt,
                        ISavePositioned* errorAt) {
  FileSystem::ScanResult r;
  try {
    r = scanner->scanFile(filename);
  } catch (const std::exception& e) {
    saveError(e.what(), filename, position, errorAt);
    return;
  }
  saveOutcome(filename, r, position, repoAt, errorAt);
}

Seeker* createSeeker() { return new Seeker(); }
