#pragma once

// Where stores live and what each is called. Internal to the index; not installed.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/UniqueFd.h"

namespace swarmindex {

// FNV-1a, 64 bits, of `bytes`, going on from `h` (the offset basis to begin): stable
// from run to run and build to build, as the names and shards of stores must be.
inline constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325ULL;
inline std::uint64_t hashOf(std::string_view bytes, std::uint64_t h = kHashBasis) {
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// The folder named by `chosen`, or when empty by $XDG_CACHE_HOME/search, else
// ~/.cache/search; empty with `why` set when none can be named.
std::string folderPath(const std::string& chosen, std::string& why);
// A file's identity.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The index folder, resolved once and checked, held open: every store file is made,
// checked and removed relative to `fd`, and SQLite is given `path`, which names the
// same directory for as long as the checks hold. Move-only; one thread at a time.
struct CheckedFolder {
  FileSystem::UniqueFd fd;  // the folder, open for reading
  std::string path;         // its resolved path
  FileId id;
  // The path of the file `name` in the folder.
  std::string file(const std::string& name) const {
    return path == "/" ? path + name : path + "/" + name;
  }
};

// Resolves `folder` once and opens it component by component from "/", never
// following a link, making the missing ones with mode 0700 when `create` is set.
// The folder must be a directory of ours that neither group nor others may write,
// and each directory above it must belong to root or to us and, unless sticky, be
// writable by neither group nor others: whoever could write one of them could put
// a folder or a file of their own where ours is looked for. False with `why` set
// (one line) otherwise; `missing` is set when a part of the path does not exist
// (and `create` is not set).
bool openFolder(const std::string& folder, bool create, CheckedFolder& out, std::string& why,
                bool* missing = nullptr);

// What a store file may be: absent, or a regular file of ours that neither group nor
// others may write. `id` gets a present file's identity; `present` whether it is
// there. False with `why` set when the file is refused.
bool checkStoreFile(const CheckedFolder& folder, const std::string& name, bool& present,
                    FileId& id, std::string& why);

// The store files this process has open, as the kernel names each descriptor's file:
// every descriptor whose file is `path`/`name` for one of `files` must be that file
// (`id`), and each file marked `required` must be open. False with `why` set otherwise.
// True when the process's descriptors cannot be listed (no /proc): the folder and the
// files were checked by descriptor, and nobody else can change what the folder holds.
struct ExpectedFile {
  std::string name;
  FileId id;
  bool required = false;
};
bool openFilesAre(const CheckedFolder& folder, const std::vector<ExpectedFile>& files,
                  std::string& why);

// Whether the directory at `path` (or, when it does not exist, its longest existing
// leading part) is the directory `tree` or lies below it, by identity: each
// directory from there up, as ".." leads, is compared by device and inode, so that a
// path that reaches the tree by another way (a bind mount, a link) is seen as well.
bool insideByIdentity(const std::string& path, const FileId& tree);

// The store's file name for the directory at `root`: its device, inode and a hash
// of its resolved path, so that two roots never share a store by accident.
// `resolved` gets the resolved path, `device` the root's device. Empty with `why` set
// when `root` cannot be resolved or is not a directory.
std::string storeName(const std::string& root, std::string& resolved, std::uint64_t& device,
                      std::string& why);

// `path` with its longest existing leading part resolved (realpath) and the rest as
// written.
std::string resolvedAsFarAsItExists(const std::string& path);

// Whether `inner`, a resolved path, lies in or is the resolved directory `tree`.
bool liesInside(const std::string& inner, const std::string& tree);

}  // namespace swarmindex
