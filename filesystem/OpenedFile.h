#pragma once

// A file opened for a scan: its counted descriptor and what the opening already
// settled, and the outcome a scan of one file gives. The text scanner (textsearch/)
// opens files into these; the searchers hold them while ranges of a file are read.

#include <sys/types.h>

#include <string>
#include <utility>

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
  stopped,     // the scan was called off by its stop flag before it had an answer;
               // nothing is known about the file, and callers save nothing for it
};

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::notFound;
  int error = 0;  // errno of a failed read or open
};

// A directory that paths are opened below (see posix::openBeneath): its descriptor,
// borrowed, and its path as the paths begin with it, ending in "/".
struct Root {
  int fd = -1;
  std::string path;
};

// A file opened for reading, counted among the layer's short-lived descriptors (see
// Descriptors.h), and closed, with the close counted, when reset or destroyed.
// Move-only; owns its descriptor. One thread at a time.
class SWARM_EXPORT CountedFd {
 public:
  CountedFd() = default;
  // Opens `path` for reading. When the process is out of descriptors, waits for one
  // of ours to close and tries again, as long as there is one to wait for; `error`
  // gets the errno of an open that failed for good. With a `root` (may be null) whose
  // path begins `path`, the rest is opened below the root's descriptor, following no
  // link in any component.
  CountedFd(const std::string& path, int& error, const Root* root = nullptr);
  // One try at the open above: when the process is out of descriptors it fails at
  // once, with EMFILE or ENFILE, and waits for nothing (for opens ahead of need,
  // which give way to the opens that are needed now).
  static CountedFd tryOpen(const std::string& path, int& error, const Root* root = nullptr);
  // Takes over `fd`, a descriptor already counted as opened (one that release() gave
  // up); -1 gives an empty object.
  static CountedFd adopt(int fd) {
    CountedFd c;
    c.fd_ = UniqueFd(fd);
    return c;
  }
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
  // Closes the descriptor, if one is held, and counts the close; an empty object
  // counts nothing.
  void reset();
  // Gives up the descriptor, still counted as open, to a caller who will adopt() it
  // elsewhere; -1 when empty.
  int release() { return fd_.release(); }

 private:
  // One open as tryOpen does it; whether to try again after a shortage is the
  // caller's choice.
  bool openOnce(const std::string& path, int& error, const Root* root);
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

}  // namespace FileSystem
