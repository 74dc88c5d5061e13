#pragma once

// Scratch directories for tests: a fresh directory under /tmp that a test fills with
// files and subdirectories and that goes away, with everything in it, when the test
// is done. Header-only; each test program compiles its own copy.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace testsupport {

namespace detail {

// Gives every directory at or below `dir` (symbolic links not followed) owner
// read/write/search permission again, so that a tree a test locked can be removed
// by a user who is not root. Errors are ignored: removal is best effort.
inline void unlockTree(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  std::vector<std::filesystem::path> subdirs;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) subdirs.push_back(it->path());
  }
  for (const std::filesystem::path& sub : subdirs) unlockTree(sub);
}

}  // namespace detail

// Owns a directory made with mkdtemp as /tmp/<prefix>.XXXXXX, mode 0755 so that a
// child running as another user can reach what it holds. The destructor removes the
// whole tree, first restoring permission on directories a test chmod'ed away.
// Move-only: exactly one object owns (and removes) a given directory; a moved-from
// object owns nothing. Not thread-safe; the file helpers may be called from any
// thread as long as the object outlives them.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "scratch") {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
    if (::chmod(path_.c_str(), 0755) != 0)
      throw std::runtime_error("chmod " + path_ + ": " + std::strerror(errno));
  }
  ~ScratchDir() { remove(); }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, std::string());
    }
    return *this;
  }

  // The directory itself, without a trailing slash.
  const std::string& path() const { return path_; }

  // `rel` below the directory; nothing is created.
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `content` byte for byte (NULs included) to `rel`, making the directories
  // on the way, and returns the file's full path. Throws when it cannot.
  std::string write(const std::string& rel, const std::string& content) const;

  // Makes the directory `rel` with its parents (an existing one is fine) and returns
  // its full path. Throws when it cannot.
  std::string mkdir(const std::string& rel) const {
    const std::string p = file(rel);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) throw std::runtime_error("cannot create " + p + ": " + ec.message());
    return p;
  }

 private:
  void remove() noexcept {
    if (path_.empty()) return;
    detail::unlockTree(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

  std::string path_;
};

// Writes `content` byte for byte to `path`, replacing what was there and making the
// missing parent directories. Throws when it cannot.
inline void writeFile(const std::string& path, const std::string& content) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::runtime_error("cannot create " + parent.string() + ": " + ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ScratchDir::write(const std::string& rel, const std::string& content) const {
  const std::string p = file(rel);
  writeFile(p, content);
  return p;
}

}  // namespace testsupport
