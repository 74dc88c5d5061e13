#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/FileSystem.h"
#include "filesystem/Lease.h"
#include "interfaces/Export.h"
#include "interfaces/IFeed.h"
#include "interfaces/IFileRecorder.h"
#include "interfaces/IGet.h"
#include "interfaces/IJobs.h"
#include "interfaces/ISave.h"
#include "textsearch/RangeSplit.h"

// What searches did, for summaries: counters that searching threads add to with
// relaxed atomic increments and that any thread may read while they run. Several
// Seekers may share one; it is borrowed and must outlive their searches.
//
// A summary written while searchers may still run (a stop whose threads do not end
// in time) closes the counts first: from then on nothing more is counted, and close()
// tells how many files were taken and still had no answer counted. Every file taken
// before the close is then exactly one of searched, cut short, in hand at the close,
// or neither (it could not be opened, or its reading failed).
struct SWARM_EXPORT SearchCounts {
  std::atomic<std::uint64_t> searched{0};   // files read to an answer, found or not
  std::atomic<std::uint64_t> cutShort{0};   // files a stop called off before an answer
  std::atomic<std::uint64_t> bytesRead{0};  // bytes read from the files
  std::atomic<std::uint64_t> taken{0};      // files taken to be searched

  // A searcher takes a file: one more in hand, counted as taken. False once the
  // counts are closed; the file's answer then counts nowhere.
  bool take() noexcept;
  // The answer of a file that take() accepted: one more in `which` (when not null),
  // one fewer in hand. Counts nothing once closed.
  void answer(std::atomic<std::uint64_t> SearchCounts::*which) noexcept;
  // Ends the counting and returns the files in hand at that moment. Waits for a
  // take or an answer already under way (a few instructions, never a system call),
  // so that the counters read after it are final. Any thread; once.
  std::uint64_t close() noexcept;

 private:
  // The files in hand (low bits), the takes and answers under way (middle bits) and
  // the close mark (top bit), changed together.
  std::atomic<std::uint64_t> state_{0};
};

namespace seeker {
class NearDirectory;
}

// Takes file paths from a source one at a time and saves into the result sink the
// path of every file that holds a line containing the search text. A read that
// fails part way, or a standard exception raised while a match is saved, becomes
// one entry in the optional error sink: the description, ": ", the path. Files that
// cannot be opened, and anything that is not a regular file, are skipped. Running
// out of memory is not one file's error: std::bad_alloc leaves startSearch.
//
// Every match and error goes to its sink as a typed entry (ISave::report): a match,
// or a file error with its text, errno and path. A sink that keeps strings only gets
// the entry's line through save().
//
// A feed (the source is also an IFeed) hands out leases, and the Seeker takes what
// each one carries: the entries keep the position of their path; the files are opened
// below the lease's root, following no link (a file far below it relative to a
// directory near it, which the Seeker holds open); a descriptor the feed opened ahead
// is used instead of an open; the feed's stop flag stops the scans between blocks.
// Any other source is used through the plain loop above, with no position. Which one
// is decided once per startSearch.
//
// Large files: when the feed also offers jobs (IFeed::jobs), a regular file larger
// than the range settings' threshold is split into ranges. The Seeker scans the first
// itself; unless that settles the file, it posts the others as jobs, scans those
// nobody took, waits for the rest and reports the file's one outcome, the same as a
// scan from start to end gives. The ranges that other consumers of the feed take are
// scanned on their threads, inside their hasMore(), with their Seeker's buffer,
// through the owner's descriptor. The lease's hold ends as soon as no piece of the
// file can come. Any other source, and any smaller file, is searched from start to end.
//
// The source and sinks are borrowed and must outlive startSearch. A Seeker runs on
// the calling thread and takes no lock; several Seekers may share one source and
// sinks when those accept concurrent calls. No virtual destructor.
class SWARM_EXPORT Seeker {
 public:
  Seeker();
  Seeker(std::string& toSearch, IGet* source, ISave* sink);
  ~Seeker();
  Seeker(const Seeker&) = delete;
  Seeker& operator=(const Seeker&) = delete;

  // Replaces the text and stores the source and the result sink; the error sink
  // stays as it is.
  void initialize(std::string& toSearch, IGet* source, ISave* sink);
  // Stores the error sink (null removes it) and returns the Seeker itself.
  Seeker& setErrorOut(ISave* error);
  // Whether ASCII letters of the text match either case (off unless set); every
  // other byte compares exactly. Returns the Seeker itself.
  Seeker& setIgnoreCase(bool ignore);
  // Searches a compiled query of several texts or expressions instead of the text
  // (null, as at the start: the text); shared, kept alive by the Seeker. With a query
  // that asks which texts a file holds, each match's entry carries them. Returns the
  // Seeker itself.
  Seeker& setQuery(std::shared_ptr<const FileSystem::MultiSearch> query);
  // Which files are split into ranges when the source offers jobs, and how; returns
  // the Seeker itself.
  Seeker& setRangeSettings(const FileSystem::RangeSettings& settings);
  // Where the searches count what they did (null, as at the start: not counted);
  // returns the Seeker itself. Bytes read for other Seekers' ranges count here too.
  Seeker& setCounts(SearchCounts* counts);
  // Shows every file this Seeker reads whole to `recorder` (through one session of
  // its own, see IFileRecorder); null, the default, records nothing. Borrowed; must
  // outlive startSearch. Returns the Seeker itself.
  Seeker& setRecorder(IFileRecorder* recorder);
  // While the source has more, takes a path and searches it. Errors from the source
  // and from the error sink pass to the caller.
  void startSearch();

 private:
  // Reports a match, or one file's failure (its system text or an exception's
  // description, `code` its errno when it has one) when there is an error sink.
  void found(std::string& path, std::uint64_t position);
  void failed(const std::string& text, int code, std::string& path, std::uint64_t position);

  void searchFile(std::string& filename, std::uint64_t position);
  // The loop of startSearch over a feed, and one leased file.
  void searchFeed(IFeed& feed);
  void searchLeased(FileSystem::Lease& lease, IJobs* jobs);
  class InHand;
  // Reports one file's outcome: a match, or an error entry.
  void saveOutcome(std::string& filename, const FileSystem::ScanResult& r, std::uint64_t position,
                   InHand& file);

  std::string toSearch;
  IGet* source = nullptr;
  ISave* sink = nullptr;
  ISave* error = nullptr;
  // The reading buffer, made on first use and reused for every file, and for the
  // ranges of other Seekers' files that this one scans inside its source's hasMore.
  std::unique_ptr<FileSystem::TextScanner> scanner;
  bool ignoreCase = false;
  std::shared_ptr<const FileSystem::MultiSearch> query;
  // The texts the file being searched holds, for a query that asks which.
  std::vector<std::uint32_t> texts;
  FileSystem::RangeSettings ranges;
  SearchCounts* counts = nullptr;
  // Opens and scans one file that is recorded if the session takes it.
  FileSystem::ScanResult scanRecorded(const std::string& filename);
  // Scans `file`, which needs reading, to its first match or its end; recorded, and
  // then read to its end, when there is a session and it takes the file.
  FileSystem::ScanResult scanWhole(const std::string& filename, const FileSystem::OpenedFile& file);

  IFileRecorder* recorder = nullptr;
  std::unique_ptr<IFileRecorder::Session> session;  // made by the first startSearch
  // The directory deep files of a feed are opened below (see NearDirectory.h); made
  // by the first search over a feed, holding nothing between searches.
  std::unique_ptr<seeker::NearDirectory> near;
};

extern "C" {
// A new Seeker made with `new`; the caller owns it and deletes it as a Seeker.
SWARM_EXPORT Seeker* createSeeker();
}
