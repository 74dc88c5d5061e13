#include "filesystem/internal/Posix.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace FileSystem::posix {

UniqueFd openForReading(const std::string& path) {
  return UniqueFd(retryOnEintr([&] { return ::open(path.c_str(), kReadFlags); }));
}

UniqueFd openForWriting(const std::string& path, mode_t mode) {
  return UniqueFd(retryOnEintr([&] { return ::open(path.c_str(), kWriteFlags, mode); }));
}

UniqueFd openDirectoryAt(int base, const char* name, int extraFlags) {
  return UniqueFd(retryOnEintr([&] { return ::openat(base, name, kDirectoryFlags | extraFlags); }));
}

namespace {

// How openBeneath opens for the rest of the run: not yet known, with openat2, or
// component by component. Decided by the first openBeneath (see decideWay) and kept;
// a test may force the components or ask for a new probe. Relaxed: the decision is
// the same whichever thread makes it, and several threads probing at once is harmless.
enum class Way : int { unknown, openat2, components };
std::atomic<Way> way{Way::unknown};

int openat2Beneath(int base, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(
      retryOnEintr([&] { return ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how); }));
}

// One component at a time, none of them a link: the directories as O_PATH, the last
// one with `flags`.
int componentsBeneath(int base, std::string_view rel, int flags) {
  UniqueFd dir;
  int at = base;
  std::string name;
  for (;;) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const size_t slash = rel.find('/');
    name.assign(rel.substr(0, slash));
    const bool last = slash == std::string_view::npos || rel.find_first_not_of('/', slash) ==
                                                             std::string_view::npos;
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    const int f = last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = retryOnEintr([&] { return ::openat(at, name.empty() ? "." : name.c_str(), f); });
    if (fd < 0 || last) return fd;
    dir = UniqueFd(fd);
    at = dir.get();
    rel.remove_prefix(slash + 1);
  }
}

// Whether openat2 failing with `err` says that the call itself is refused rather than
// anything about the path: a kernel before 5.6 (ENOSYS), or a seccomp filter written
// before it, as older container runtimes, systemd's SystemCallFilter= and sandboxes
// have (EPERM, or EINVAL or E2BIG for a size of open_how they do not know).
bool refusedCall(int err) { return err == EPERM || err == ENOSYS || err == EINVAL || err == E2BIG; }

// The way to open for the run, probed once: "." below `base` with openat2. A refused
// probe means component by component for the whole run; any other answer, a failure
// included (the probe needs no permission but search on `base`), means openat2 works.
Way decideWay(int base) {
  Way known = way.load(std::memory_order_relaxed);
  if (known != Way::unknown) return known;
  const int fd = openat2Beneath(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  known = fd < 0 && refusedCall(errno) ? Way::components : Way::openat2;
  if (fd >= 0) ::close(fd);
  way.store(known, std::memory_order_relaxed);
  return known;
}

// One piece of a path, below PATH_MAX. A refusal of openat2 after the probe passed (a
// filter installed since) still gets this open's answer from the components: our own
// mechanism failing must never read as a file that cannot be opened.
int openPiece(int base, std::string_view rel, int flags) {
  if (decideWay(base) == Way::openat2) {
    const int fd = openat2Beneath(base, std::string(rel), flags);
    if (fd >= 0 || !refusedCall(errno)) return fd;
  }
  return componentsBeneath(base, rel, flags);
}

}  // namespace

UniqueFd openBeneath(int base, std::string_view rel, int flags) {
  flags |= O_CLOEXEC;
  // Pieces that end at a "/", each shorter than PATH_MAX; all but the last opened as
  // directories to start the next one from.
  constexpr size_t kPiece = PATH_MAX - 1;
  UniqueFd dir;
  int at = base;
  while (rel.size() > kPiece) {
    const size_t cut = rel.rfind('/', kPiece);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;  // one name longer than the system allows
      return UniqueFd();
    }
    const int fd = openPiece(at, rel.substr(0, cut), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return UniqueFd();
    dir = UniqueFd(fd);
    at = dir.get();
    rel.remove_prefix(cut + 1);
  }
  return UniqueFd(openPiece(at, rel, flags));
}

void setComponentOpensForTesting(bool on) {
  way.store(on ? Way::components : Way::unknown, std::memory_order_relaxed);
}

bool opensByComponents() { return way.load(std::memory_order_relaxed) == Way::components; }

namespace {
// Relaxed: each is set only while no read runs, and the thread that set it starts
// the readers, which orders the store before their loads.
std::atomic<ReadFunction> readCall{&::read};
std::atomic<PreadFunction> preadCall{&::pread};
}  // namespace

ssize_t readSome(int fd, char* buf, size_t size) {
  const ReadFunction call = readForTesting();
  return retryOnEintr([&] { return call(fd, buf, size); });
}

void setReadForTesting(ReadFunction call) {
  readCall.store(call != nullptr ? call : &::read, std::memory_order_relaxed);
}

ReadFunction readForTesting() { return readCall.load(std::memory_order_relaxed); }

ssize_t readSomeAt(int fd, char* buf, size_t size, off_t offset) {
  const PreadFunction call = preadForTesting();
  return retryOnEintr([&] { return call(fd, buf, size, offset); });
}

void setPreadForTesting(PreadFunction call) {
  preadCall.store(call != nullptr ? call : &::pread, std::memory_order_relaxed);
}

PreadFunction preadForTesting() { return preadCall.load(std::memory_order_relaxed); }

namespace {
// Relaxed, as readCall is.
std::atomic<FstatatFunction> fstatatCall{&::fstatat};
}  // namespace

int statOpen(int fd, struct stat& st) {
  const FstatatFunction call = fstatatForTesting();
  return retryOnEintr([&] { return call(fd, "", &st, AT_EMPTY_PATH); });
}

int statAtNoFollow(int dirFd, const char* name, struct stat& st) {
  const FstatatFunction call = fstatatForTesting();
  return retryOnEintr([&] { return call(dirFd, name, &st, AT_SYMLINK_NOFOLLOW); });
}

void setFstatatForTesting(FstatatFunction call) {
  fstatatCall.store(call != nullptr ? call : &::fstatat, std::memory_order_relaxed);
}

FstatatFunction fstatatForTesting() { return fstatatCall.load(std::memory_order_relaxed); }

}  // namespace FileSystem::posix
