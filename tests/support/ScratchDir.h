#pragma once

// Scratch directories and whole-file helpers for tests.
//
// ScratchDir owns a fresh directory made with mkdtemp under $TMPDIR (or /tmp) and
// removes it, with everything in it, when it is destroyed. Removal works through
// directory descriptors, so it copes with trees deeper than PATH_MAX and with
// directories a test locked (it gives them owner rights back first); it never
// follows a symbolic link.
//
// Ownership: move-only; exactly one object owns (and removes) a given directory and
// a moved-from object owns nothing. Thread-safety: one object is not changed from two
// threads at once; the const helpers and the free functions may be called from any
// thread as long as the directory outlives them.

#include <sys/types.h>

#include <string>
#include <vector>

namespace swarmtest {

class ScratchDir {
 public:
  // Makes <$TMPDIR or /tmp>/<prefix>.XXXXXX with mode 0755, so that a child running
  // as another user can reach what it holds. Throws std::runtime_error on failure.
  explicit ScratchDir(const std::string& prefix = "swarm-scratch");
  ~ScratchDir();

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;

  // The directory itself, without a trailing slash.
  const std::string& path() const { return path_; }
  // `rel` below the directory; nothing is created.
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to `rel` (see writeFile) and returns the file's full path.
  std::string write(const std::string& rel, const std::string& content) const;
  // Makes the directory `rel` with its parents (an existing one is fine) and returns
  // its full path. Throws std::runtime_error when it cannot.
  std::string mkdir(const std::string& rel) const;

 private:
  void remove() noexcept;

  std::string path_;
};

// Writes every byte of `content` to the descriptor `fd`, retrying on EINTR. Throws
// std::runtime_error naming `what` when a write fails.
void writeAll(int fd, const std::string& content, const std::string& what);

// Everything left to read from the descriptor `fd`, retrying on EINTR; stops at the
// end or at the first error.
std::string readAll(int fd);

// Creates or replaces the file at `path` with `content` byte for byte (NULs
// included), making missing parent directories, and gives it `mode`. Throws
// std::runtime_error when it cannot.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// Makes `levels` nested directories named `component` below the directory `root`,
// each one made relative to its parent, so that the chain may reach past PATH_MAX,
// and writes `content` to a file `fileName` in `root` and in every level. Returns
// the full path of each file, shallowest first. Throws std::runtime_error when it
// cannot.
std::vector<std::string> makeDeepChain(const std::string& root, const std::string& component,
                                       int levels, const std::string& fileName,
                                       const std::string& content);

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace swarmtest
