#pragma once

// One open directory, listed in a single pass of large reads: what the directory
// listings and the file finder's walk are built on.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "filesystem/UniqueFd.h"
#include "interfaces/Export.h"

namespace FileSystem {

// What one pass over a directory yields: bare names, in the order the directory
// stream gave them.
struct DirectoryListing {
  std::vector<std::string> files;        // regular files
  std::vector<std::string> directories;  // subdirectories, without "." and ".."
};

// One open directory. Owns its descriptor and closes it when destroyed; move-only.
// Used by one thread at a time; several threads may open children of one stream at
// once.
//
// An open that fails because the process is out of descriptors waits for one of the
// layer's short-lived descriptors to close and tries again (see DescriptorGate).
class SWARM_EXPORT DirectoryStream {
 public:
  DirectoryStream() = default;
  ~DirectoryStream();
  DirectoryStream(DirectoryStream&& other) noexcept;
  DirectoryStream& operator=(DirectoryStream&& other) noexcept;
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  // Opens the directory at `path`; not open() when that fails.
  static DirectoryStream open(const std::string& path);
  // Opens the subdirectory `name` of this directory without resolving the whole
  // path again; a symbolic link in its place is not followed.
  DirectoryStream openChild(const std::string& name) const;
  // Opens the directory `rel` below the directory open at `base` (names joined by
  // "/", no "." or ".."), following a symbolic link in none of its components; `rel`
  // may be longer than PATH_MAX (see posix::openBeneath). A link anywhere on the way
  // fails the open (ELOOP or ENOTDIR), as a directory that is gone would.
  static DirectoryStream openBeneath(int base, std::string_view rel);
  // A descriptor of this directory opened with O_PATH, to open others below it with
  // openBeneath for as long as the caller keeps it; not valid() when the stream is not
  // open or the open failed, with errno telling why. Waits as an open does when the
  // process is out of descriptors.
  UniqueFd pathDescriptor() const;
  bool isOpen() const { return fd_.valid(); }
  // The open directory's descriptor, owned by the stream; -1 when not open.
  int descriptor() const { return fd_.get(); }
  // The errno of the open that failed to make this stream; 0 otherwise.
  int openError() const { return openError_; }
  // Sets `id` to the file system the open directory lives on (its device number);
  // false, leaving `id` as it is, when the stream is not open or the system cannot
  // tell.
  bool fileSystem(std::uint64_t& id) const;
  // Lists the directory from its start. Empty when not open; a read error ends the
  // listing with what was gathered so far. Regular files and subdirectories only:
  // symbolic links and special files appear in neither list, and an entry whose
  // type the stream does not report is classified without following links.
  DirectoryListing read();
  // Calls onEntry(name, isDirectory) for each regular file and each subdirectory,
  // sorted as read() sorts them, in the order the directory gives them; `name` is
  // valid during the call only. Returns 0 at the end of the directory, or the errno
  // of the read that failed, after the entries read before it. Not open: 0 at once.
  // Each call reads through a buffer of its own (64 KiB, freed as it returns): throws
  // std::bad_alloc, before any entry, when that buffer cannot be had.
  template <typename F>
  int forEachEntry(F&& onEntry) {
    using Fn = std::remove_reference_t<F>;
    return forEachEntry([](void* fn, std::string_view name,
                           bool isDirectory) { (*static_cast<Fn*>(fn))(name, isDirectory); },
                        static_cast<void*>(&onEntry));
  }
  // Marks the descriptor as one kept open for a long while (a directory whose
  // children are still to be opened), so that threads short of descriptors do not
  // wait for it.
  void keep();

 private:
  using EntryFn = void (*)(void* fn, std::string_view name, bool isDirectory);
  int forEachEntry(EntryFn fn, void* context);
  void close();
  using Opener = UniqueFd (*)(int base, const char* name, int flags);
  static DirectoryStream opened(int base, const char* name, std::string_view lastName, int flags,
                                Opener open);

  UniqueFd fd_;
  int openError_ = 0;
  int readFault_ = 0;      // errno a test seam asked the listing to fail with
  bool consumed_ = false;  // a listing has run; the next one rewinds first
  bool kept_ = false;      // keep() was called
};

}  // namespace FileSystem
