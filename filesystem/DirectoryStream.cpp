/*
 * Opens directories and lists them through raw getdents64 batches, reporting failures as errno
 * values. Opens by path, beneath a base and as a child all go through one retry loop, which waits
 * on DescriptorGate when descriptors run out. A stream owns its descriptor and tells the gate when
 * it is opened, kept and closed, so each open must be matched by one close of the right kind.
 * Listing hands regular files and directories to a callback and drops the rest.
 */
#include "filesystem/DirectoryStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "filesystem/Descriptors.h"
#include "filesystem/internal/DirectoryEntry.h"
#include "filesystem/internal/Posix.h"

namespace FileSystem {

namespace internal {

EntryKind classifyEntry(int dirFd, const char* name, unsigned char type) {
  // Some file systems leave the type unknown, so it takes a stat. Links are not followed: a
  // symlink stays DT_UNKNOWN and is skipped, as is an entry that vanished meanwhile.
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (posix::statAtNoFollow(dirFd, name, st) != 0) return EntryKind::skipped;
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
  }
  if (type == DT_REG) return EntryKind::file;
  if (type != DT_DIR) return EntryKind::skipped;
  // The tests short-circuit, so a one-character name is not read past its terminator. "." and ".."
  // match; "..a" fails at name[2] and stays a directory.
  const bool dotOrDotDot =
      name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
  return dotOrDotDot ? EntryKind::skipped : EntryKind::directory;
}

}  // namespace internal

DirectoryStream::~DirectoryStream() { close(); }

void DirectoryStream::close() {
  if (!fd_) return;
  // Release the descriptor before counting the close: the count wakes waiting opens, which need
  // the slot to be free already.
  fd_.reset();
  if (kept_)
    DescriptorGate::instance().keptClosed();
  else
    DescriptorGate::instance().closed();
}

// Relies on the move leaving other.fd_ empty, so that the destructor of `other` counts no second
// close.
DirectoryStream::DirectoryStream(DirectoryStream&& other) noexcept
    : fd_(std::move(other.fd_)),
      openError_(other.openError_),
      readFault_(other.readFault_),
      consumed_(other.consumed_),
      kept_(other.kept_) {}

DirectoryStream& DirectoryStream::operator=(DirectoryStream&& other) noexcept {
  if (this != &other) {
    // Must come before kept_ is overwritten, which still says how the old descriptor is counted.
    close();
    fd_ = std::move(other.fd_);
    openError_ = other.openError_;
    readFault_ = other.readFault_;
    consumed_ = other.consumed_;
    kept_ = other.kept_;
  }
  return *this;
}

// Repeated calls count once. From here on, close() reports to keptClosed() instead of closed().
void DirectoryStream::keep() {
  if (!fd_ || kept_) return;
  kept_ = true;
  DescriptorGate::instance().kept();
}

namespace {

// The last name component of `path`, ignoring trailing separators.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/tmp/d/" has become "/tmp/d" here and gives "d"; "/" alone gives an empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

DirectoryStream DirectoryStream::opened(int base, const char* name, std::string_view lastName,
                                        int flags, Opener open) {
  DirectoryStream stream;
  if (DirectoryFaultHook hook = directoryFaultHook()) {
    stream.openError_ = hook(lastName, DirectoryStep::open);
    if (stream.openError_ != 0) return stream;
    // Asked once at open and stored, so the stream's listings keep failing this way even after the
    // hook is removed.
    stream.readFault_ = hook(lastName, DirectoryStep::read);
  }
  DescriptorGate& gate = DescriptorGate::instance();
  uint64_t mark = DescriptorGate::kNoMark;
  int idleTries = 0;
  for (;;) {
    UniqueFd fd = open(base, name, flags);
    if (fd) {
      gate.opened();
      stream.fd_ = std::move(fd);
      return stream;
    }
    // Saved first, since the gate's calls may change errno.
    const int err = errno;
    if (outOfDescriptors(err) && gate.retryAfterFull(mark, idleTries, false)) continue;
    stream.openError_ = err;
    return stream;
  }
}

DirectoryStream DirectoryStream::open(const std::string& path) {
  return opened(AT_FDCWD, path.c_str(), lastComponent(path), 0, &posix::openDirectoryAt);
}

DirectoryStream DirectoryStream::openBeneath(int base, std::string_view rel) {
  // The view need not end in a null byte, so the C call gets a copy that lives until opened()
  // returns.
  const std::string name(rel);
  return opened(base, name.c_str(), lastComponent(rel), posix::kDirectoryFlags,
                [](int at, const char* path, int flags) {
                  return posix::openBeneath(at, path, flags);
                });
}

// Reopens "." relative to the held descriptor, so the result names the same directory even if its
// path was renamed. Failures are left in errno, and the new descriptor is not counted by the gate.
UniqueFd DirectoryStream::pathDescriptor() const {
  if (!fd_) {
    errno = EBADF;
    return UniqueFd();
  }
  uint64_t mark = DescriptorGate::kNoMark;
  for (;;) {
    UniqueFd fd = posix::openDirectoryAt(fd_.get(), ".", O_PATH);
    if (fd) return fd;
    const int err = errno;
    if (outOfDescriptors(err) && DescriptorGate::instance().waitAfterFull(mark)) continue;
    errno = err;
    return fd;
  }
}

DirectoryStream DirectoryStream::openChild(const std::string& name) const {
  if (!fd_) {
    DirectoryStream closed;
    closed.openError_ = EBADF;
    return closed;
  }
  return opened(fd_.get(), name.c_str(), name, O_NOFOLLOW, &posix::openDirectoryAt);
}

// On failure `id` is left untouched.
bool DirectoryStream::fileSystem(std::uint64_t& id) const {
  struct stat st;
  if (!fd_ || posix::statOpen(fd_.get(), st) != 0) return false;
  id = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

int DirectoryStream::forEachEntry(EntryFn fn, void* context) {
  if (!fd_) return 0;
  // A second listing continues at the end of the first unless rewound. The flag is set before
  // reading, so a listing that failed midway also restarts from the beginning.
  if (consumed_ && ::lseek(fd_.get(), 0, SEEK_SET) != 0) return errno;
  consumed_ = true;
  // The buffer of this one listing, freed as it ends (so that nothing of it outlives
  // the listing, neither in a stream kept open nor in the thread).
  constexpr size_t kBufferSize = 64 * 1024;
  const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (int batch = 0;; ++batch) {
    // An injected fault strikes once the first batch has been delivered, so the callback has
    // already seen those entries.
    if (batch == 1 && readFault_ != 0) return readFault_;
    const ssize_t n =
        posix::retryOnEintr([&] { return ::getdents64(fd_.get(), buf.get(), kBufferSize); });
    if (n == 0) return 0;
    if (n < 0) return errno;
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf.get() + off);
      // Records vary in length; d_reclen leads to the next one.
      off += entry->d_reclen;
      switch (internal::classifyEntry(fd_.get(), entry->d_name, entry->d_type)) {
        case internal::EntryKind::file:
          // The name points into the buffer, which the next batch overwrites, so the callback must
          // copy what it keeps.
          fn(context, std::string_view(entry->d_name), false);
          break;
        case internal::EntryKind::directory:
          fn(context, std::string_view(entry->d_name), true);
          break;
        case internal::EntryKind::skipped:
          break;
      }
    }
  }
}

DirectoryListing DirectoryStream::read() {
  DirectoryListing listing;
  // The errno is not passed on: after a failure the listing holds just the entries read before it.
  // Callers that need the error use forEachEntry.
  forEachEntry([&](std::string_view name, bool isDirectory) {
    (isDirectory ? listing.directories : listing.files).emplace_back(name);
  });
  return listing;
}

}  // namespace FileSystem
