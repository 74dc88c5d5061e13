#include "seeker/Seeker.h"

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "filesystem/Error.h"
#include "filesystem/FileSystem.h"
#include "seeker/NearDirectory.h"
#include "seeker/RangeJob.h"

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

Seeker::Seeker() = default;

Seeker::Seeker(std::string& toSearch, IGet* source, ISave* sink)
    : toSearch(toSearch), source(source), sink(sink) {}

Seeker::~Seeker() = default;

void Seeker::initialize(std::string& toSearch, IGet* source, ISave* sink) {
  this->toSearch = toSearch;
  this->source = source;
  this->sink = sink;
}

Seeker& Seeker::setErrorOut(ISave* error) {
  this->error = error;
  return *this;
}

Seeker& Seeker::setIgnoreCase(bool ignore) {
  ignoreCase = ignore;
  return *this;
}

Seeker& Seeker::setQuery(std::shared_ptr<const FileSystem::MultiSearch> q) {
  query = std::move(q);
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
  if (query) {
    if (!scanner || scanner->multiSearch() != query.get())
      scanner = std::make_unique<FileSystem::TextScanner>(query);
  } else if (!scanner || scanner->multiSearch() != nullptr || scanner->text() != toSearch ||
             scanner->caseMode() != mode) {
    scanner = std::make_unique<FileSystem::TextScanner>(toSearch, mode);
  }
  scanner->setByteCount(counts != nullptr ? &counts->bytesRead : nullptr);
  if (auto* feed = dynamic_cast<IFeed*>(source)) {
    searchFeed(*feed);
    return;
  }
  scanner->setStop(nullptr);
  scanner->setRoot(nullptr);
  while (source->hasMore()) {
    std::string path = source->get();
    searchFile(path, Report::kNoPosition);
  }
}

void Seeker::searchFeed(IFeed& feed) {
  // The feed's stop stops the scans too, between blocks.
  scanner->setStop(&feed.stopFlag());
  IJobs* jobs = feed.jobs();
  std::optional<seeker::LentScanner> lent;
  if (jobs != nullptr) lent.emplace(*jobs, *scanner);
  if (!near) near = std::make_unique<seeker::NearDirectory>();
  // The directory held for deep files is closed as the search ends, however it ends.
  struct Closer {
    seeker::NearDirectory& near;
    ~Closer() { near.reset(); }
  } closer{*near};
  // Ended before the scanner is taken back and the feed left, however the loop ends.
  FileSystem::Lease lease;
  while (feed.next(lease)) searchLeased(lease, jobs);
}

void Seeker::searchLeased(FileSystem::Lease& lease, IJobs* jobs) {
  std::string& filename = lease.path;
  InHand inHand(counts);
  // Below the lease's root, or a directory near the file, following no link swapped in
  // after the walk listed it.
  scanner->setRoot(near->rootFor(filename, lease.root));
  FileSystem::ScanResult r;
  std::string failure;
  try {
    // A descriptor opened ahead goes back into the lease, which gives it back to the
    // feed to close; one opened here closes here.
    const bool openedByFeed = lease.opened.valid();
    FileSystem::OpenedFile file = openedByFeed
                                      ? scanner->adopt(std::move(lease.opened), lease.openedSize)
                                      : scanner->open(filename);
    if (!file.needsReading()) {
      lease.releaseHold();
      r = file.settled;
      if (query) texts = scanner->foundTexts();
    } else if (jobs == nullptr || !ranges.splits(file.size)) {
      lease.releaseHold();
      r = scanWhole(filename, file);
      if (query) texts = scanner->foundTexts();
    } else {
      FileSystem::RangeSplit split(file.fd.get(), file.size, ranges.rangeSize);
      seeker::RangeJob job(split, *scanner);
      // The first range first: a text near the start costs what it costs unsplit.
      split.scan(0, *scanner);
      if (!split.settled() && split.count() > 1) {
        jobs->post(job, split.count() - 1);
        jobs->finish(job);
        if (job.outOfMemory()) throw std::bad_alloc();
        failure = job.failure();
      }
      r = split.outcome();
      if (query) texts = split.foundTexts();
      if (job.calledOff() && r.outcome == FileSystem::ScanOutcome::notFound)
        r.outcome = FileSystem::ScanOutcome::stopped;
    }
    if (openedByFeed && file.fd.valid()) lease.opened = std::move(file.fd);
  } catch (const std::bad_alloc&) { throw; } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    inHand.answer(nullptr);
    failed(failure, 0, filename, lease.position);
    return;
  }
  saveOutcome(filename, r, lease.position, inHand);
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
  } catch (const std::bad_alloc&) { throw; } catch (const std::exception& e) {
    description = e.what();
  }
  failed(description, code, filename, position);
}

void Seeker::found(std::string& path, std::uint64_t position) {
  Report::Entry e = Report::Entry::match(path, position);
  if (query && query->query().wantTexts) e.texts = texts;
  sink->report(e);
}

void Seeker::failed(const std::string& text, int code, std::string& path, std::uint64_t position) {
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
    if (query) texts = scanner->foundTexts();
  } catch (const std::bad_alloc&) { throw; } catch (const std::exception& e) {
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
