#include "filesystem/DirectoryStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesystem/internal/DirectoryEntry.h"
#include "filesystem/internal/Posix.h"

namespace FileSystem {

namespace internal {

EntryKind classifyEntry(int dirFd, const char* name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::skipped;
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
  }
  if (type == DT_REG) return EntryKind::file;
  if (type != DT_DIR) return EntryKind::skipped;
  const bool dotOrDotDot =
      name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
  return dotOrDotDot ? EntryKind::skipped : EntryKind::directory;
}

}  // namespace internal

DirectoryStream DirectoryStream::open(const std::string& path) {
  return DirectoryStream(posix::openDirectoryAt(AT_FDCWD, path.c_str()));
}

DirectoryStream DirectoryStream::openChild(const std::string& name) const {
  if (!fd_) return DirectoryStream();
  return DirectoryStream(posix::openDirectoryAt(fd_.get(), name.c_str(), O_NOFOLLOW));
}

bool DirectoryStream::fileSystem(std::uint64_t& id) const {
  struct stat st;
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return false;
  id = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

DirectoryListing DirectoryStream::read() {
  DirectoryListing listing;
  if (!fd_) return listing;
  if (consumed_ && ::lseek(fd_.get(), 0, SEEK_SET) != 0) return listing;
  consumed_ = true;
  // One buffer per thread, reused for every directory that thread lists.
  static thread_local std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n =
        posix::retryOnEintr([&] { return ::getdents64(fd_.get(), buf.data(), buf.size()); });
    if (n <= 0) break;  // end of the directory, or a read error: keep what we have
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += entry->d_reclen;
      switch (internal::classifyEntry(fd_.get(), entry->d_name, entry->d_type)) {
        case internal::EntryKind::file:
          listing.files.emplace_back(entry->d_name);
          break;
        case internal::EntryKind::directory:
          listing.directories.emplace_back(entry->d_name);
          break;
        case internal::EntryKind::skipped:
          break;
      }
    }
  }
  return listing;
}

}  // namespace FileSystem
