#pragma once

// One open directory, listed in a single pass of large reads: what the directory
// listings and the file finder's walk are built on.

#include <cstdint>
#include <string>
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
// Used by one thread at a time.
class SWARM_EXPORT DirectoryStream {
 public:
  DirectoryStream() = default;

  // Opens the directory at `path`; not open() when that fails.
  static DirectoryStream open(const std::string& path);
  // Opens the subdirectory `name` of this directory without resolving the whole
  // path again; a symbolic link in its place is not followed.
  DirectoryStream openChild(const std::string& name) const;
  bool isOpen() const { return fd_.valid(); }
  // Sets `id` to the file system the open directory lives on (its device number);
  // false, leaving `id` as it is, when the stream is not open or the system cannot
  // tell.
  bool fileSystem(std::uint64_t& id) const;
  // Lists the directory from its start. Empty when not open; a read error ends the
  // listing with what was gathered so far. Regular files and subdirectories only:
  // symbolic links and special files appear in neither list, and an entry whose
  // type the stream does not report is classified without following links.
  DirectoryListing read();

 private:
  explicit DirectoryStream(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  bool consumed_ = false;  // read() has run; the next one rewinds first
};

}  // namespace FileSystem
