#include "filesystem/internal/Posix.h"

#include <unistd.h>

#include <cstring>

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

ssize_t readSome(int fd, char* buf, size_t size) {
  return retryOnEintr([&] { return ::read(fd, buf, size); });
}

std::string errorText(int err) {
  char buf[256];
  // The GNU strerror_r: the answer may or may not be written into `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace FileSystem::posix
