#pragma once

// The block-wise scan of one file for a fixed text, line by line in effect: what the
// text searchers run on every file they are handed.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/BlockSearch.h"
#include "filesystem/UniqueFd.h"
#include "interfaces/Export.h"

namespace FileSystem {

// How a text scan of one file ended.
enum class ScanOutcome {
  found,       // some line of the file contains the text
  notFound,    // the whole file was read; no line contains it
  cannotOpen,  // missing, not readable, or not a regular file
  readError,   // the file was not read through: a read failed part way, or its path
               // is too long to open; `error` holds errno
};

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::notFound;
  int error = 0;  // errno of a failed read or open
};

// A file opened for reading, counted among the layer's short-lived descriptors (see
// Descriptors.h), and closed, with the close counted, when reset or destroyed.
// Move-only; owns its descriptor. One thread at a time.
class SWARM_EXPORT CountedFd {
 public:
  CountedFd() = default;
  // Opens `path` for reading. When the process is out of descriptors, waits for one
  // of ours to close and tries again, as long as there is one to wait for; `error`
  // gets the errno of an open that failed for good.
  CountedFd(const std::string& path, int& error);
  ~CountedFd() { reset(); }
  CountedFd(CountedFd&& other) noexcept : fd_(std::move(other.fd_)) {}
  CountedFd& operator=(CountedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  bool valid() const { return fd_.valid(); }
  int get() const { return fd_.get(); }
  void reset();

 private:
  UniqueFd fd_;
};

// A file opened for a scan, and what the opening already settled. Move-only; owns
// its descriptor.
struct OpenedFile {
  CountedFd fd;        // valid while the file still has to be read
  off_t size = 0;      // st_size seen at open
  ScanResult settled;  // the outcome, when fd is not valid

  bool needsReading() const { return fd.valid(); }
};

// Tells whether a file holds a line that contains a fixed text, reading the file
// in large blocks into a buffer the scanner owns and reuses, so memory stays
// constant whatever the length of a line or a file. A line is the bytes between
// newlines; a text holding a newline never matches, the empty text matches every
// regular file that can be opened. One scanner per thread; not thread-safe.
class SWARM_EXPORT TextScanner {
 public:
  static constexpr size_t kDefaultBlockSize = 256 * 1024;

  explicit TextScanner(std::string text, size_t blockSize = kDefaultBlockSize);
  // The scanner in the given case mode (CaseMode::ignoreAscii: an ASCII letter of
  // the text matches either case); CaseMode::exact is the scanner above.
  TextScanner(std::string text, CaseMode mode, size_t blockSize = kDefaultBlockSize);
  TextScanner(const TextScanner&) = delete;
  TextScanner& operator=(const TextScanner&) = delete;

  // Opens `path` read-only (close-on-exec, non-blocking), skips what is not a
  // regular file, and reads until the first occurrence or the end: open, then
  // scanOpened.
  ScanResult scanFile(const std::string& path);
  // The first half of scanFile: opens `path` and settles what needs no read (cannot
  // open, not a regular file, the empty text, a text that never matches).
  OpenedFile open(const std::string& path) const;
  // The second half of scanFile: reads `file`, which needsReading(), from its
  // current position until the first occurrence or the end.
  ScanResult scanOpened(const OpenedFile& file);
  // Scans the byte range [begin, begin + length) of the regular file open at `fd`,
  // whose size at open was `sizeAtOpen`, with positioned reads (the descriptor's own
  // position is left alone, so several scanners may read one descriptor at once).
  // The text's length - 1 bytes past the range's end are read too, so a text that
  // begins in the range is found; nothing at or past `sizeAtOpen` is read, and a
  // file cut short during the scan ends at its new end without an error. Outcomes:
  // found, notFound, readError with errno. With `firstDecided`, the scan checks it
  // between blocks and stops, answering notFound, once it holds an offset below
  // `begin` (a range before this one has settled the file's outcome).
  ScanResult scanRange(int fd, off_t begin, off_t length, off_t sizeAtOpen,
                       const std::atomic<off_t>* firstDecided = nullptr);
  // Whether the whole of `data` contains the text on one line. For tests and
  // benchmarks of the in-memory search.
  bool containsText(const char* data, size_t size) const;
  const std::string& text() const { return search_.text(); }
  CaseMode caseMode() const { return search_.caseMode(); }

 private:
  BlockSearch search_;
  size_t blockSize_;
  // Where each block is read to in buffer_, with room for `keep` carried bytes
  // just before it.
  char* blockArea(size_t keep);
  bool foundInBlock(char* block, size_t n, size_t keep, size_t& tail) const;

  bool impossible_;  // the text holds a newline
  // Left uninitialised, so that only the pages a scan reads into become resident:
  // small files touch one page of it, not the whole block.
  std::unique_ptr<char[]> buffer_;
  size_t bufferSize_ = 0;
};

}  // namespace FileSystem
