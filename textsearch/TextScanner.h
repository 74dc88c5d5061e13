#pragma once

// The block-wise scan of one file for a fixed text, line by line in effect: what the
// text searchers run on every file they are handed. The outcome and the opened file
// it works on (ScanResult, OpenedFile) belong to the file system layer.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/OpenedFile.h"
#include "interfaces/Export.h"
#include "interfaces/IFileRecorder.h"
#include "textsearch/BlockSearch.h"
#include "textsearch/MultiSearch.h"

namespace FileSystem {

class MultiScan;

// Tells whether a file holds a line that contains a fixed text, reading the file
// in large blocks into a buffer the scanner owns and reuses, so memory stays
// constant whatever the length of a line or a file. A line is the bytes between
// newlines; a text holding a newline never matches, the empty text matches every
// regular file that can be opened. One scanner per thread; not thread-safe (the
// stop flag it is given, see setStop, may be set from any thread).
class SWARM_EXPORT TextScanner {
 public:
  static constexpr size_t kDefaultBlockSize = 256 * 1024;

  explicit TextScanner(std::string text, size_t blockSize = kDefaultBlockSize);
  // The scanner in the given case mode (CaseMode::ignoreAscii: an ASCII letter of
  // the text matches either case); CaseMode::exact is the scanner above.
  TextScanner(std::string text, CaseMode mode, size_t blockSize = kDefaultBlockSize);
  // The scanner of a compiled query of several texts or expressions (see MultiSearch),
  // shared with other scanners; it keeps its own working memory. A scan then ends at
  // the first match unless the query wants every text or asks which texts a file
  // holds: it then reads on until each text is found or the end.
  explicit TextScanner(std::shared_ptr<const MultiSearch> search,
                       size_t blockSize = kDefaultBlockSize);
  ~TextScanner();
  TextScanner(const TextScanner&) = delete;
  TextScanner& operator=(const TextScanner&) = delete;

  // Opens `path` read-only (close-on-exec, non-blocking), skips what is not a
  // regular file, and reads until the first occurrence or the end: open, then
  // scanOpened.
  ScanResult scanFile(const std::string& path);
  // The first half of scanFile: opens `path` and settles what needs no read (cannot
  // open, not a regular file, the empty text, a text that never matches).
  OpenedFile open(const std::string& path) const;
  // open() for a regular file already opened elsewhere, of size `size`: settles what
  // needs no read as open() does.
  OpenedFile adopt(CountedFd fd, off_t size) const;
  // The second half of scanFile: reads `file`, which needsReading(), from its
  // current position until the first occurrence or the end. With `record` (whose
  // start() took this file), every byte read goes to it, a file found early is read
  // on to its end, and record->finish() ends the file, told whether it was read whole.
  ScanResult scanOpened(const OpenedFile& file, IFileRecorder::Session* record = nullptr);
  // Scans the byte range [begin, begin + length) of the regular file open at `fd`,
  // whose size at open was `sizeAtOpen`, with positioned reads (the descriptor's own
  // position is left alone, so several scanners may read one descriptor at once).
  // The text's length - 1 bytes past the range's end are read too, so a text that
  // begins in the range is found; nothing at or past `sizeAtOpen` is read, and a
  // file cut short during the scan ends at its new end without an error. Outcomes:
  // found, notFound, readError with errno, stopped. With `firstDecided`, the scan
  // checks it between blocks and stops, answering notFound, once it holds an offset
  // below `begin` (a range before this one has settled the file's outcome).
  ScanResult scanRange(int fd, off_t begin, off_t length, off_t sizeAtOpen,
                       const std::atomic<off_t>* firstDecided = nullptr);
  // Gives the scanner a flag that calls its scans off (nullptr, as at the start: no
  // flag). Each scan reads it with a relaxed load before every block it reads, and
  // scanFile before it opens; once the flag is set the scan ends at once with
  // ScanOutcome::stopped. Any thread may set the flag; it is borrowed and must
  // outlive the scans that see it.
  void setStop(const std::atomic<bool>* stop) { stop_ = stop; }
  // The directory below which files whose paths begin with its path are opened,
  // following no link (see CountedFd); null: every path is opened as it is. Borrowed:
  // it must outlive the scans.
  void setRoot(const Root* root) { root_ = root; }
  const std::atomic<bool>* stopFlag() const { return stop_; }
  // Where the scans add the number of bytes they read (nullptr, as at the start: not
  // counted). Added with relaxed atomic increments, so several scanners may share one
  // counter; it is borrowed and must outlive the scans.
  void setByteCount(std::atomic<std::uint64_t>* counter) { bytes_ = counter; }
  std::atomic<std::uint64_t>* byteCount() const { return bytes_; }
  // Whether the whole of `data` contains the text on one line. For tests and
  // benchmarks of the in-memory search.
  bool containsText(const char* data, size_t size) const;
  // For a query: the indexes of the texts the last scan (scanOpened, scanFile or
  // scanRange), or the last open or adopt that settled a file, found, increasing.
  // Empty for a single text.
  const std::vector<std::uint32_t>& foundTexts() const;
  // The query this scanner searches; null for a single text.
  const MultiSearch* multiSearch() const { return multi_.get(); }
  const std::string& text() const { return search_.text(); }
  CaseMode caseMode() const { return search_.caseMode(); }

 private:
  BlockSearch search_;
  size_t blockSize_;
  // Where each block is read to in buffer_, with room for `keep` carried bytes
  // just before it.
  char* blockArea(size_t keep);
  bool foundInBlock(char* block, size_t n, size_t keep, size_t& tail) const;
  // How a read of a file from its position to its end (or a stop) ended: notFound for
  // a read that ended by the size, the end or `onBlock`; `whole` when read to its end.
  struct ReadEnd {
    ScanOutcome ended = ScanOutcome::notFound;
    int error = 0;
    bool whole = false;
  };
  // Reads `fd` block by block into `block`, each block to `record` too (when not
  // null), and calls onBlock(n) for the n bytes read; a false answer ends the read,
  // unless a recorder wants the rest.
  template <typename OnBlock>
  ReadEnd readWhole(int fd, off_t size, char* block, IFileRecorder::Session* record,
                    OnBlock&& onBlock);
  // Reads [begin, stop) of `fd` with positioned reads, block by block into `block`,
  // and calls onBlock(data, n, offset) for each; a false answer ends the read, as does
  // `firstDecided` holding an offset below `begin`. `whole` when `stop` or the file's
  // end was reached.
  template <typename OnBlock>
  ReadEnd readRange(int fd, off_t begin, off_t stop, char* block,
                    const std::atomic<off_t>* firstDecided, OnBlock&& onBlock);
  // The scans of a query.
  ScanResult scanOpenedMulti(const OpenedFile& file, IFileRecorder::Session* record);
  ScanResult scanRangeMulti(int fd, off_t begin, off_t length, off_t sizeAtOpen,
                            const std::atomic<off_t>* firstDecided);
  // The outcome of a query's scan that ended as `ended` (notFound: read to its end, or
  // settled); a range in a scan that collects every text matches only with all of them.
  ScanResult settledMulti(ScanOutcome ended, int error, bool wholeFile);

  // Whether the stop flag is set.
  bool stopRequested() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }
  void countRead(ssize_t n) const {
    if (bytes_ != nullptr)
      bytes_->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }

  bool impossible_;  // the text holds a newline
  // A query's search, its scan state and what the last scan found.
  std::shared_ptr<const MultiSearch> multi_;
  std::unique_ptr<MultiScan> multiScan_;
  // Set by open and adopt too, for a file they settle (hence mutable).
  mutable std::vector<std::uint32_t> found_;
  const std::atomic<bool>* stop_ = nullptr;
  std::atomic<std::uint64_t>* bytes_ = nullptr;
  const Root* root_ = nullptr;
  // Left uninitialised, so that only the pages a scan reads into become resident:
  // small files touch one page of it, not the whole block.
  std::unique_ptr<char[]> buffer_;
  size_t bufferSize_ = 0;
};

}  // namespace FileSystem
