#pragma once

// Where stores live and what each is called. Internal to the index; not installed.

#include <cstdint>
#include <string>
#include <string_view>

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
// Makes `folder` (and a missing parent) with mode 0700 and checks that it is a
// directory owned by the user running us. False with `why` set otherwise.
bool prepareFolder(const std::string& folder, bool create, std::string& why);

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
