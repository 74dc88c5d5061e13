#pragma once

// One scanner's scan of a run of a file's bytes for a MultiSearch: the engine's stream
// over the bytes as they are read, and, for expressions, the check that each match the
// engine reports lies within one line. Internal to the text search.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "textsearch/MultiSearch.h"

struct hs_stream;

namespace FileSystem {

// The bytes come in order through feed(); a scan begins at a line start when the
// texts are expressions. The engine reports where a match ends, not where it starts,
// and its classes may take a newline: so every match it reports for an expression
// is a candidate, and the line that holds its end is scanned alone (from memory, or
// read back from the file for a line longer than what is kept) to confirm that the
// expression matches within that line. A line rejected for an expression is not
// scanned again for it. A fixed text holding no newline always lies within a line.
//
// One thread; reused from scan to scan. The search is shared and kept alive here.
class MultiScan {
 public:
  static constexpr off_t kNoEnd = INT64_MAX;

  explicit MultiScan(std::shared_ptr<const MultiSearch> search);
  ~MultiScan();
  MultiScan(const MultiScan&) = delete;
  MultiScan& operator=(const MultiScan&) = delete;

  // Begins a scan of the bytes from offset `start` of the file open at `fd` (read back
  // with positioned reads to confirm a long line). Lines that start at or past
  // `ownEnd` are not this scan's: their matches count for nothing.
  void begin(int fd, off_t start, off_t ownEnd = kNoEnd);
  // Whether more bytes can still change what the scan finds.
  bool wantsMore() const { return wantsMore_; }
  // The next `n` bytes of the run; returns wantsMore(). `data` stays valid until the
  // next feed(), finish() or abandon().
  bool feed(const char* data, size_t n);
  // The run has ended: its end is the end of the data (the file's end, or the end of
  // the last line a range owns).
  void finish();
  // The scan is given up (a stop, a failed read, or nothing more to learn).
  void abandon();

  // Whether the file matches by what was found: any text, or every text with allTexts.
  bool satisfied() const;
  // Whether every text was found.
  bool complete() const { return foundCount_ == found_.size(); }
  // The indexes of the texts found, increasing.
  void foundTexts(std::vector<std::uint32_t>& out) const;

 private:
  static int onLiteral(unsigned id, unsigned long long from, unsigned long long to, unsigned flags,
                       void* self);
  static int onCandidate(unsigned id, unsigned long long from, unsigned long long to,
                         unsigned flags, void* self);
  static int onConfirmed(unsigned id, unsigned long long from, unsigned long long to,
                         unsigned flags, void* self);

  void markFound(std::uint32_t text);
  bool settled() const;
  // The start of the line that holds position `pos` (between bytes; a position just
  // after a newline is the start of the next line).
  off_t lineStartOf(off_t pos);
  // Confirms or rejects the queued candidates whose lines have ended by now (all of
  // them when `atEnd`).
  void settleQueue(bool atEnd);
  void confirmLine(off_t start, off_t end);
  void scanConfirm(const char* data, size_t n);
  void keepPartialLine();
  void resetStreams();

  std::shared_ptr<const MultiSearch> search_;
  MultiSearch::Scratch scratch_;
  hs_stream* stream_ = nullptr;
  hs_stream* confirm_ = nullptr;
  bool regex_ = false;

  int fd_ = -1;
  off_t start_ = 0;  // file offset of the run's first byte
  off_t end_ = 0;    // file offset just past the bytes fed so far
  off_t ownEnd_ = kNoEnd;
  bool wantsMore_ = false;
  bool running_ = false;  // the stream holds a scan that must be reset

  std::vector<char> found_;               // by text index
  std::vector<std::uint32_t> foundList_;  // the texts found, in the order found
  std::vector<std::uint32_t> touched_;    // engine ids whose rejected_ or queued_ is set
  std::size_t foundCount_ = 0;
  std::vector<off_t> rejected_;  // by engine id: the line start last rejected
  std::vector<off_t> queued_;    // by engine id: the line start last queued
  std::vector<std::pair<std::uint32_t, off_t>> queue_;  // (engine id, line start)

  // The block being scanned and what is known of its lines.
  const char* block_ = nullptr;
  off_t blockAt_ = 0;
  size_t blockSize_ = 0;
  off_t scannedTo_ = 0;     // newlines looked for below this position of the block
  off_t lastNewline_ = -1;  // the last newline found in the block below scannedTo_
  off_t lineAtBlock_ = 0;   // start of the line that holds the block's first byte
  // The bytes of that line before the block, while it is not too long to keep.
  std::string partial_;
  bool partialKept_ = true;
  std::string readBack_;  // buffer for lines read back from the file
};

}  // namespace FileSystem
