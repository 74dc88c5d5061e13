#pragma once

// The block-wise scan of one file for a fixed text, line by line in effect: what the
// text searchers run on every file they are handed.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/BlockSearch.h"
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
  // regular file, and reads until the first occurrence or the end.
  ScanResult scanFile(const std::string& path);
  // Whether the whole of `data` contains the text on one line. For tests and
  // benchmarks of the in-memory search.
  bool containsText(const char* data, size_t size) const;
  const std::string& text() const { return search_.text(); }
  CaseMode caseMode() const { return search_.caseMode(); }

 private:
  BlockSearch search_;
  size_t blockSize_;
  bool impossible_;  // the text holds a newline
  // Left uninitialised, so that only the pages a scan reads into become resident:
  // small files touch one page of it, not the whole block.
  std::unique_ptr<char[]> buffer_;
  size_t bufferSize_ = 0;
};

}  // namespace FileSystem
