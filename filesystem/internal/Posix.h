#pragma once

// The file system layer's one wrapping of the POSIX calls it makes: the open flags,
// the retry of calls that a signal interrupts, opening into a UniqueFd, and looking up
// a file's status. The part that the layers above may use (the retry, opening a file
// for reading or a directory, looking a file up and reading it) is declared in the
// public FileReads.h, included here. (The text of
// an error number is public: Error.h.) Internal to the project; not installed. Every
// function is safe to call from any number of threads; none keeps state.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "filesystem/FileReads.h"
#include "filesystem/UniqueFd.h"
#include "interfaces/Export.h"

namespace FileSystem::posix {

// A file opened for reading: never inherited by a child process, never made the
// controlling terminal, and never waited on (a FIFO without a writer opens at once).
inline constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// A directory opened for listing; the open fails when the path is not a directory.
inline constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
// A file opened for writing from its start, created when it is missing.
inline constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY;

// Opens `path` with kWriteFlags and, when it is created, the permission bits `mode`.
UniqueFd openForWriting(const std::string& path, mode_t mode);

// Opens `rel`, a path relative to the directory open at `base` (no leading "/", no
// ".." that leaves `base`), with `flags` (O_CLOEXEC is added), following no symbolic
// link in any of its components and never leaving `base`'s tree: a link met anywhere,
// also one swapped in while the call runs, fails the open (ELOOP, or ENOTDIR, or
// EXDEV for a way out). Paths longer than PATH_MAX are opened in pieces, each below it,
// each relative to the directory the piece before it opened. Uses openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; where openat2 is refused (a kernel without
// it, a seccomp filter that does not know it), opens component by component with
// O_NOFOLLOW. Which of the two is decided once for the process, by a probe at the
// first call ("." below its `base`); an openat2 refused after that still opens by
// components. Not valid() on failure, with errno telling why.
UniqueFd openBeneath(int base, std::string_view rel, int flags);
// Test seam: with true, openBeneath opens component by component as on a kernel
// without openat2; with false, the next openBeneath probes again. Set it only while
// no openBeneath runs.
SWARM_EXPORT void setComponentOpensForTesting(bool on);
// Whether openBeneath opens component by component for the rest of the run, as its
// probe or the seam above decided; false before the first call.
SWARM_EXPORT bool opensByComponents();

// The seam in statOpen (FileReads.h) and statAtNoFollow: the call that looks a file up, the
// system's fstatat unless a test put in another one (for example one that a signal
// interrupts). Set it only while no such call runs; nullptr puts fstatat back.
// Exported for the reason the pread seam is.
using FstatatFunction = int (*)(int dirFd, const char* name, struct stat* st, int flags);
SWARM_EXPORT void setFstatatForTesting(FstatatFunction call);
SWARM_EXPORT FstatatFunction fstatatForTesting();

}  // namespace FileSystem::posix
