#pragma once

// Opening a file for reading, or a directory, looking a file up and reading it, as the
// layers above the file system layer (the text search, the index) may do it: the calls
// retry what a signal interrupts, and the reads go through seams a test can replace.
// The rest of the layer's wrapping of the POSIX calls is internal (internal/Posix.h).
// Not installed. Every function is safe to call from any number of threads; none
// keeps state.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "filesystem/UniqueFd.h"
#include "interfaces/Export.h"

namespace FileSystem::posix {

// Calls `call` until it does not fail with EINTR, and gives back its last result.
// `call` follows the system-call convention: -1 with errno set on failure. Any
// other failure is returned at once, with errno as the call left it.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Opens `path` for reading (never inherited by a child process, never made the
// controlling terminal, never waited on: kReadFlags); not valid() on failure, with
// errno telling why.
UniqueFd openForReading(const std::string& path);
// Opens the directory `name` relative to the directory open at `base` (AT_FDCWD:
// the working directory) for listing (read-only, O_DIRECTORY, never inherited, never
// the controlling terminal: kDirectoryFlags) with `extraFlags`.
UniqueFd openDirectoryAt(int base, const char* name, int extraFlags = 0);

// Fills `st` with what the system reports about the file open at `fd`: 0, or -1
// with errno set. A signal does not end the call early. Goes through the layer's
// fstatat seam (as fstatat with an empty name and AT_EMPTY_PATH).
int statOpen(int fd, struct stat& st);
// Fills `st` with what the system reports about `name` in the directory open at
// `dirFd`, without following a symbolic link in its place: 0, or -1 with errno set.
// A signal does not end the call early. Goes through the fstatat seam.
int statAtNoFollow(int dirFd, const char* name, struct stat& st);

// Reads up to `size` bytes into `buf`: the count read, 0 at the end of the data,
// -1 with errno set on failure. A signal does not end the read early. Goes through
// the read seam below.
ssize_t readSome(int fd, char* buf, size_t size);
// Reads up to `size` bytes at `offset` into `buf`, leaving the descriptor's own
// position alone, so several threads may read one descriptor at once: the count
// read, 0 at or past the end of the data, -1 with errno set on failure. A signal
// does not end the read early. Goes through the pread seam below.
ssize_t readSomeAt(int fd, char* buf, size_t size, off_t offset);

// The seam in readSomeAt: the call that does the positioned read, the system's
// pread unless a test put in another one (for example one that fails at a chosen
// offset). Set it only while no readSomeAt runs; nullptr puts pread back. The layer
// is compiled into several shared libraries of one process: these two are exported,
// so every copy uses the one seam that the dynamic linker finds first.
using PreadFunction = ssize_t (*)(int fd, void* buf, size_t size, off_t offset);
SWARM_EXPORT void setPreadForTesting(PreadFunction call);
SWARM_EXPORT PreadFunction preadForTesting();
// The seam in readSome, the same way: the system's read unless a test put in
// another one. Set it only while no readSome runs; nullptr puts read back.
using ReadFunction = ssize_t (*)(int fd, void* buf, size_t size);
SWARM_EXPORT void setReadForTesting(ReadFunction call);
SWARM_EXPORT ReadFunction readForTesting();

}  // namespace FileSystem::posix
