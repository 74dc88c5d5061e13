/*
 * Creates temporary trees, fills them and removes them again. Removal alternates between two
 * functions: one lists an open directory, the other deletes a single entry and goes back to the
 * first for a subdirectory. Entries are named relative to an open parent descriptor, so the length
 * of the full path does not matter, and makeDeepChain builds its chain in the same way. An empty
 * path_ marks an object that owns nothing, which is what moves and remove rely on.
 */
#include "tests/support/ScratchDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace swarmtest {

namespace {

// Reads errno when called, so it has to follow the failed call before anything else can overwrite
// it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Directories deeper than this below the top are moved up under the top before
// they are emptied, so that removal holds at most this many descriptors at once.
constexpr int kMaxOpenLevels = 200;

void removeEntryAt(int parentFd, const std::string& name, int topFd, int level);

// Removes everything in the open directory `dirFd`, `level` levels below `topFd`.
void removeDirectoryContents(int dirFd, int topFd, int level) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
  // on a duplicate and dirFd stays usable for the deletions below.
  int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  // The names are collected first, so that the stream is closed before entries are deleted and
  // before the descent into subdirectories.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Shared by all calls in the process; together with the process id it keeps the names of moved
  // directories distinct.
  static std::atomic<int> moved{0};
  for (const std::string& n : names) {
    struct stat st;
    if (level + 1 >= kMaxOpenLevels && ::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      const std::string flat =
          ".deep-" + std::to_string(::getpid()) + "-" + std::to_string(++moved);
      // If the move fails, control falls through to the ordinary descent, so the subtree is still
      // visited.
      if (::renameat(dirFd, n.c_str(), topFd, flat.c_str()) == 0) {
        removeEntryAt(topFd, flat, topFd, 1);
        continue;
      }
    }
    removeEntryAt(dirFd, n, topFd, level + 1);
  }
}

// Removes the entry `name` of `parentFd` and everything below it, without following
// links; a directory is given owner rights first so that a locked one goes too.
void removeEntryAt(int parentFd, const std::string& name, int topFd, int level) {
  struct stat st;
  // A link to a directory is seen as a link here, so it is unlinked itself and its target stays
  // untouched. An entry that is already gone ends the call quietly.
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parentFd, name.c_str(), 0);
    return;
  }
  ::fchmodat(parentFd, name.c_str(), 0700, 0);
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // When the open fails, the removal below is still tried and succeeds if the directory is empty.
  if (fd >= 0) {
    removeDirectoryContents(fd, topFd, level);
    ::close(fd);
  }
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX inside this string, which then
  // holds the real name.
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp " + tmpl);
  path_ = tmpl;
  // mkdtemp creates the directory with mode 0700, which would shut out other users.
  if (::chmod(path_.c_str(), 0755) != 0) fail("chmod " + path_);
}

ScratchDir::~ScratchDir() { remove(); }

// exchange leaves the source definitely empty, whereas a plain string move leaves its value
// unspecified and its destructor might then remove this directory.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  // Without this check a self-move would delete the directory that the object still owns.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

std::string ScratchDir::write(const std::string& rel, const std::string& content) const {
  const std::string p = file(rel);
  writeFile(p, content);
  return p;
}

std::string ScratchDir::mkdir(const std::string& rel) const {
  const std::string p = file(rel);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create " + p + ": " + ec.message());
  return p;
}

void ScratchDir::remove() noexcept {
  if (path_.empty()) return;
  ::chmod(path_.c_str(), 0700);
  int top = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top >= 0) {
    removeDirectoryContents(top, top, 0);
    ::close(top);
  }
  ::rmdir(path_.c_str());
  path_.clear();
}

void writeAll(int fd, const std::string& content, const std::string& what) {
  size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 are written, the next call starts at
    // offset 4 with 6 left.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + what);
    done += static_cast<size_t>(n);
  }
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::runtime_error("cannot create " + parent.string() + ": " + ec.message());
  }
  // The file starts as 0600 and gets its mode through fchmod after the writing, because the umask
  // would trim a mode given here and an existing file would keep its old one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("create " + path);
  try {
    writeAll(fd, content, path);
    if (::fchmod(fd, mode) != 0) fail("fchmod " + path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::vector<std::string> makeDeepChain(const std::string& root, const std::string& component,
                                       int levels, const std::string& fileName,
                                       const std::string& content) {
  std::vector<std::string> files;
  int dirFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) fail("open " + root);
  std::string path = root;
  try {
    // The file is written before the level test, so levels = 2 gives three files: in root, one
    // level down and two levels down.
    for (int level = 0;; ++level) {
      const std::string what = fileName + " at level " + std::to_string(level);
      int f = ::openat(dirFd, fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (f < 0) fail("create " + what);
      try {
        writeAll(f, content, what);
      } catch (...) {
        ::close(f);
        throw;
      }
      ::close(f);
      files.push_back(path + "/" + fileName);
      if (level == levels) break;
      if (::mkdirat(dirFd, component.c_str(), 0755) != 0) fail("mkdirat " + what);
      int sub = ::openat(dirFd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) fail("openat " + what);
      ::close(dirFd);
      // The old descriptor is closed only once the child is open, so dirFd is valid whenever the
      // outer handler closes it.
      dirFd = sub;
      path += "/" + component;
    }
  } catch (...) {
    ::close(dirFd);
    throw;
  }
  ::close(dirFd);
  return files;
}

std::string readAll(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the input and a negative count an error; both keep what was read so far.
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

}  // namespace swarmtest
