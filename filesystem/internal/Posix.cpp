#include "filesystem/internal/Posix.h"

#include <unistd.h>

#include <atomic>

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
