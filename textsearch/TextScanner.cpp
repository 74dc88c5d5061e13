#include "textsearch/TextScanner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "filesystem/Descriptors.h"
#include "filesystem/FileReads.h"
#include "textsearch/internal/MultiScan.h"

namespace FileSystem {

TextScanner::TextScanner(std::string text, size_t blockSize)
    : TextScanner(std::move(text), CaseMode::exact, blockSize) {}

TextScanner::TextScanner(std::string text, CaseMode mode, size_t blockSize)
    : search_(std::move(text), mode),
      // Every read asks for at least one byte.
      blockSize_(blockSize < 1 ? 1 : blockSize),
      impossible_(search_.text().find('\n') != std::string::npos) {}

TextScanner::TextScanner(std::shared_ptr<const MultiSearch> search, size_t blockSize)
    : TextScanner(std::string(), CaseMode::exact, blockSize) {
  multi_ = std::move(search);
  multiScan_ = std::make_unique<MultiScan>(multi_);
}

TextScanner::~TextScanner() = default;

bool TextScanner::containsText(const char* data, size_t size) const {
  if (impossible_) return false;
  return search_.find(data, size) != nullptr;
}

ScanResult TextScanner::scanFile(const std::string& path) {
  if (stopRequested()) return ScanResult{ScanOutcome::stopped, 0};
  OpenedFile file = open(path);
  if (!file.needsReading()) return file.settled;
  return scanOpened(file);
}

OpenedFile TextScanner::open(const std::string& path) const {
  OpenedFile file;
  int openError = 0;
  file.fd = CountedFd(path, openError, root_);
  if (!file.fd.valid()) {
    // A path the walk could reach but that is too long to open, or a file we could
    // not open for want of descriptors, names a file that exists and was not
    // searched: that is an error, not a file to skip.
    file.settled.outcome = openError == ENAMETOOLONG || outOfDescriptors(openError)
                               ? ScanOutcome::readError
                               : ScanOutcome::cannotOpen;
    file.settled.error = openError;
    return file;
  }
  struct stat st;
  if (posix::statOpen(file.fd.get(), st) != 0 || !S_ISREG(st.st_mode)) {
    file.settled.outcome = ScanOutcome::cannotOpen;
    file.fd.reset();
    return file;
  }
  return adopt(std::move(file.fd), st.st_size);
}

OpenedFile TextScanner::adopt(CountedFd fd, off_t size) const {
  OpenedFile file;
  file.fd = std::move(fd);
  file.size = size;
  if (multi_) {
    found_.clear();
    if (multi_->neverMatches() || multi_->alwaysMatches()) {
      if (multi_->alwaysMatches()) found_ = multi_->alwaysTexts();
      file.settled.outcome = multi_->alwaysMatches() ? ScanOutcome::found : ScanOutcome::notFound;
      file.fd.reset();
    }
    return file;
  }
  if (impossible_ || search_.text().empty()) {
    file.settled.outcome = impossible_ ? ScanOutcome::notFound : ScanOutcome::found;
    file.fd.reset();
  }
  return file;
}

char* TextScanner::blockArea(size_t keep) {
  // Each block is read to the same aligned place in the buffer (the kernel copies
  // faster to an aligned destination); up to `keep` bytes carried from the block
  // before go just before it, so that a text across a block edge is found.
  constexpr size_t kAlign = 4096;
  const size_t lead = (keep + kAlign - 1) / kAlign * kAlign;
  if (bufferSize_ < kAlign + lead + blockSize_) {
    bufferSize_ = kAlign + lead + blockSize_;
    buffer_.reset(new char[bufferSize_]);
  }
  const uintptr_t raw = reinterpret_cast<uintptr_t>(buffer_.get());
  return buffer_.get() + ((raw + kAlign - 1) / kAlign * kAlign - raw) + lead;
}

// Whether the text occurs in the `n` bytes just read to `block` together with the
// `tail` bytes carried just before it; if not, carries the last `keep` bytes seen to
// just before `block` for the next read and updates `tail`.
bool TextScanner::foundInBlock(char* block, size_t n, size_t keep, size_t& tail) const {
  const char* const from = block - tail;
  const size_t len = tail + n;
  if (search_.find(from, len) != nullptr) return true;
  tail = len < keep ? len : keep;
  std::memmove(block - tail, from + len - tail, tail);
  return false;
}

ScanResult TextScanner::scanOpened(const OpenedFile& file, IFileRecorder::Session* record) {
  if (multi_) return scanOpenedMulti(file, record);
  ScanResult result;
  const bool searching = !impossible_ && !search_.text().empty();
  bool found = !impossible_ && search_.text().empty();
  // Without a recorder, what needs no read is settled here.
  if (record == nullptr && !searching) {
    if (found) result.outcome = ScanOutcome::found;
    return result;
  }
  const int fd = file.fd.get();
  const size_t keep = searching ? search_.text().size() - 1 : 0;
  char* const block = blockArea(keep);
  size_t tail = 0;  // carried bytes just before `block`
  const ReadEnd end = readWhole(fd, file.size, block, record, [&](size_t n) {
    if (searching && !found && foundInBlock(block, n, keep, tail)) found = true;
    return !found;
  });
  if (end.ended == ScanOutcome::stopped) result.outcome = ScanOutcome::stopped;
  if (end.ended == ScanOutcome::readError && !found) {
    result.outcome = ScanOutcome::readError;
    result.error = end.error;
  }
  // A match found before a stop or a failed read is still a match.
  if (found && result.outcome != ScanOutcome::readError) result.outcome = ScanOutcome::found;
  if (record != nullptr) record->finish(fd, end.whole);
  return result;
}

template <typename OnBlock>
TextScanner::ReadEnd TextScanner::readWhole(int fd, off_t size, char* block,
                                            IFileRecorder::Session* record, OnBlock&& onBlock) {
  // A file known to hold `size` bytes is done once they are read, without the read
  // that would report its end. Files whose size says nothing (0, as in /proc) are
  // read to the end. A file being recorded is read to its end after a match too.
  ReadEnd end;
  off_t total = 0;
  for (;;) {
    if (size > 0 && total >= size) {
      end.whole = true;
      return end;
    }
    if (stopRequested()) {
      end.ended = ScanOutcome::stopped;
      return end;
    }
    const ssize_t n = posix::readSome(fd, block, blockSize_);
    if (n < 0) {
      end.ended = ScanOutcome::readError;
      end.error = errno;
      return end;
    }
    if (n == 0) {
      end.whole = true;
      return end;
    }
    countRead(n);
    total += n;
    if (record != nullptr) record->add(block, static_cast<size_t>(n));
    if (!onBlock(static_cast<size_t>(n)) && record == nullptr) return end;
  }
}

ScanResult TextScanner::scanRange(int fd, off_t begin, off_t length, off_t sizeAtOpen,
                                  const std::atomic<off_t>* firstDecided) {
  if (multi_) return scanRangeMulti(fd, begin, length, sizeAtOpen, firstDecided);
  ScanResult result;
  if (impossible_) return result;
  if (search_.text().empty()) {
    result.outcome = ScanOutcome::found;
    return result;
  }
  const size_t keep = search_.text().size() - 1;
  // The range's own bytes and the carry over its end, within the size seen at open,
  // summed so that no step passes the largest offset.
  off_t stop = begin;
  if (begin >= 0 && begin < sizeAtOpen && length > 0) {
    const off_t room = sizeAtOpen - begin;
    const off_t own = length < room ? length : room;
    const uint64_t after = static_cast<uint64_t>(room - own);
    stop = begin + own + static_cast<off_t>(keep < after ? keep : after);
  }
  char* const block = blockArea(keep);
  size_t tail = 0;  // carried bytes just before `block`
  bool found = false;
  const ReadEnd end =
      readRange(fd, begin, stop, block, firstDecided, [&](const char*, size_t n, off_t) {
        found = foundInBlock(block, n, keep, tail);
        return !found;
      });
  if (found) {
    result.outcome = ScanOutcome::found;
  } else if (end.ended != ScanOutcome::notFound) {
    result.outcome = end.ended;
    result.error = end.error;
  }
  return result;
}

template <typename OnBlock>
TextScanner::ReadEnd TextScanner::readRange(int fd, off_t begin, off_t stop, char* block,
                                            const std::atomic<off_t>* firstDecided,
                                            OnBlock&& onBlock) {
  ReadEnd end;
  off_t at = begin;
  for (;;) {
    if (at >= stop) {
      end.whole = true;
      return end;
    }
    if (firstDecided != nullptr && firstDecided->load(std::memory_order_relaxed) < begin)
      return end;
    if (stopRequested()) {
      end.ended = ScanOutcome::stopped;
      return end;
    }
    const uint64_t left = static_cast<uint64_t>(stop - at);
    const size_t want = left < blockSize_ ? static_cast<size_t>(left) : blockSize_;
    const ssize_t n = posix::readSomeAt(fd, block, want, at);
    if (n < 0) {
      end.ended = ScanOutcome::readError;
      end.error = errno;
      return end;
    }
    if (n == 0) {  // cut short since it was opened
      end.whole = true;
      return end;
    }
    countRead(n);
    const off_t blockAt = at;
    at += n;
    if (!onBlock(block, static_cast<size_t>(n), blockAt)) return end;
  }
}

const std::vector<std::uint32_t>& TextScanner::foundTexts() const { return found_; }

ScanResult TextScanner::settledMulti(ScanOutcome ended, int error, bool wholeFile) {
  MultiScan& m = *multiScan_;
  m.foundTexts(found_);
  ScanResult result;
  // What was found before a stop or a failed read still counts.
  const bool matches = wholeFile || !multi_->collects() ? m.satisfied() : m.complete();
  if (matches && ended != ScanOutcome::readError) {
    result.outcome = ScanOutcome::found;
  } else if (ended != ScanOutcome::notFound) {
    result.outcome = ended;
    result.error = error;
  }
  return result;
}

ScanResult TextScanner::scanOpenedMulti(const OpenedFile& file, IFileRecorder::Session* record) {
  MultiScan& m = *multiScan_;
  const int fd = file.fd.get();
  m.begin(fd, 0);
  bool more = m.wantsMore();
  ReadEnd end;
  if (more || record != nullptr) {
    char* const block = blockArea(0);
    end = readWhole(fd, file.size, block, record, [&](size_t n) {
      if (more) more = m.feed(block, n);
      return more;
    });
  }
  if (end.whole && more)
    m.finish();
  else
    m.abandon();
  // A read error after the texts that settle the file were found is no error of the
  // answer.
  ScanOutcome ended = end.ended;
  if (ended == ScanOutcome::readError && m.satisfied() && !multi_->collects())
    ended = ScanOutcome::notFound;
  ScanResult result = settledMulti(ended, end.error, true);
  if (record != nullptr) record->finish(fd, end.whole);
  return result;
}

ScanResult TextScanner::scanRangeMulti(int fd, off_t begin, off_t length, off_t sizeAtOpen,
                                       const std::atomic<off_t>* firstDecided) {
  MultiScan& m = *multiScan_;
  found_.clear();
  ScanResult result;
  if (multi_->neverMatches()) return result;
  if (begin < 0 || begin >= sizeAtOpen || length <= 0) {
    m.begin(fd, 0);
    m.abandon();
    return settledMulti(ScanOutcome::notFound, 0, false);
  }
  const off_t room = sizeAtOpen - begin;
  const off_t rangeEnd = begin + (length < room ? length : room);
  const bool regex = multi_->query().regex;
  char* const block = blockArea(0);
  // Expressions: the range owns the lines that start in it, and reads on to the end
  // of its last one; fixed texts: the longest text's length - 1 bytes past the range.
  off_t stop = sizeAtOpen;
  if (!regex) {
    const uint64_t after = static_cast<uint64_t>(sizeAtOpen - rangeEnd);
    const size_t keep = multi_->longestText() > 0 ? multi_->longestText() - 1 : 0;
    stop = rangeEnd + static_cast<off_t>(keep < after ? keep : after);
  }
  bool owned = true;  // the bytes at `at` are the range's (a line start, for expressions)
  if (regex && begin > 0) {
    char before = 0;
    const ssize_t n = posix::readSomeAt(fd, &before, 1, begin - 1);
    if (n < 0) return ScanResult{ScanOutcome::readError, errno};
    owned = n == 1 && before == '\n';
  }
  m.begin(fd, begin, regex ? rangeEnd : MultiScan::kNoEnd);
  bool started = owned;
  if (!started) m.abandon();
  bool more = !started || m.wantsMore();
  bool atDataEnd = false;  // the last line's newline fed, or the end of the file
  ReadEnd end;
  if (more) {
    end = readRange(
        fd, begin, stop, block, firstDecided, [&](const char* data, size_t size, off_t blockAt) {
          const off_t at = blockAt + static_cast<off_t>(size);
          if (!started) {
            // The first line start in the range: just after its first newline.
            const void* nl = std::memchr(data, '\n', size);
            if (nl == nullptr) return at < rangeEnd;  // none yet, or none at all
            const size_t skip = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
            const off_t lineAt = blockAt + static_cast<off_t>(skip);
            if (lineAt >= rangeEnd) return false;
            m.begin(fd, lineAt, rangeEnd);
            started = true;
            data += skip;
            size -= skip;
            if (!m.wantsMore()) return more = false;
          }
          if (regex && at > rangeEnd - 1) {
            // The newline that ends the range's last line, at rangeEnd - 1
            // or after.
            const off_t dataAt = at - static_cast<off_t>(size);
            const off_t from = std::max(dataAt, rangeEnd - 1);
            const void* nl =
                std::memchr(data + (from - dataAt), '\n', static_cast<size_t>(at - from));
            if (nl != nullptr) {
              const size_t upTo = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
              more = m.feed(data, upTo);
              atDataEnd = true;
              return false;
            }
          }
          return more = m.feed(data, size);
        });
    atDataEnd = atDataEnd || end.whole;
  }
  if (started && atDataEnd && more)
    m.finish();
  else
    m.abandon();
  return settledMulti(end.ended, end.error, false);
}

}  // namespace FileSystem
