#include "filesystem/TextScanner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "filesystem/Descriptors.h"
#include "filesystem/internal/Posix.h"

namespace FileSystem {

namespace {

// A file opened for a scan, counted among the layer's short-lived descriptors, and
// closed, with the close counted, on every way out of a scope.
class CountedFd {
 public:
  // Opens `path` for reading. When the process is out of descriptors, waits for one
  // of ours to close and tries again, as long as there is one to wait for; `error`
  // gets the errno of an open that failed for good.
  CountedFd(const std::string& path, int& error) {
    DescriptorGate& gate = DescriptorGate::instance();
    uint64_t mark = DescriptorGate::kNoMark;
    for (;;) {
      fd_ = posix::openForReading(path);
      if (fd_) {
        gate.opened();
        return;
      }
      error = errno;
      if (!outOfDescriptors(error) || !gate.waitAfterFull(mark)) return;
    }
  }
  ~CountedFd() {
    if (!fd_) return;
    fd_.reset();
    DescriptorGate::instance().closed();
  }
  CountedFd(const CountedFd&) = delete;
  CountedFd& operator=(const CountedFd&) = delete;
  bool valid() const { return fd_.valid(); }
  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace

TextScanner::TextScanner(std::string text, size_t blockSize)
    : TextScanner(std::move(text), CaseMode::exact, blockSize) {}

TextScanner::TextScanner(std::string text, CaseMode mode, size_t blockSize)
    : search_(std::move(text), mode),
      // Every read asks for at least one byte.
      blockSize_(blockSize < 1 ? 1 : blockSize),
      impossible_(search_.text().find('\n') != std::string::npos) {}

bool TextScanner::containsText(const char* data, size_t size) const {
  if (impossible_) return false;
  return search_.find(data, size) != nullptr;
}

ScanResult TextScanner::scanFile(const std::string& path) {
  ScanResult result;
  int openError = 0;
  CountedFd fd(path, openError);
  if (!fd.valid()) {
    // A path the walk could reach but that is too long to open, or a file we could
    // not open for want of descriptors, names a file that exists and was not
    // searched: that is an error, not a file to skip.
    result.outcome = openError == ENAMETOOLONG || outOfDescriptors(openError)
                         ? ScanOutcome::readError
                         : ScanOutcome::cannotOpen;
    result.error = openError;
    return result;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.outcome = ScanOutcome::cannotOpen;
    return result;
  }
  if (impossible_) {
    result.outcome = ScanOutcome::notFound;
    return result;
  }
  if (search_.text().empty()) {
    result.outcome = ScanOutcome::found;
    return result;
  }
  // Each block is read to the same aligned place in the buffer (the kernel copies
  // faster to an aligned destination); the last (length - 1) bytes seen are carried
  // to just before it, so that a text across a block edge is found.
  constexpr size_t kAlign = 4096;
  const size_t keep = search_.text().size() - 1;
  const size_t lead = (keep + kAlign - 1) / kAlign * kAlign;
  const size_t chunk = blockSize_;
  if (bufferSize_ < kAlign + lead + chunk) {
    bufferSize_ = kAlign + lead + chunk;
    buffer_.reset(new char[bufferSize_]);
  }
  const uintptr_t raw = reinterpret_cast<uintptr_t>(buffer_.get());
  char* const block = buffer_.get() + ((raw + kAlign - 1) / kAlign * kAlign - raw) + lead;
  size_t tail = 0;  // carried bytes just before `block`
  // A file known to hold `size` bytes is done once they are read, without the read
  // that would report its end. Files whose size says nothing (0, as in /proc) are
  // read to the end.
  const off_t size = st.st_size;
  off_t total = 0;
  for (;;) {
    if (size > 0 && total >= size) break;
    ssize_t n = posix::readSome(fd.get(), block, chunk);
    if (n < 0) {
      result.outcome = ScanOutcome::readError;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    total += n;
    const char* const from = block - tail;
    const size_t len = tail + static_cast<size_t>(n);
    if (search_.find(from, len) != nullptr) {
      result.outcome = ScanOutcome::found;
      return result;
    }
    tail = len < keep ? len : keep;
    std::memmove(block - tail, from + len - tail, tail);
  }
  result.outcome = ScanOutcome::notFound;
  return result;
}

}  // namespace FileSystem
