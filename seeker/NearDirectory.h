#pragma once

// Where a searcher opens a file that lies far below its feed's root: relative to a
// directory near it, held open, rather than by its whole path below the root. Opening
// by the whole path makes the kernel resolve every component again for every file, so
// a search of a deep tree costs the square of its depth; a searcher that keeps the
// directory of its last deep file open opens the next one (in the same directory, or a
// few levels below it, as a walk hands them out) by the few components in between.
// Internal to the searcher.

#include <cstddef>
#include <string>
#include <string_view>

#include "filesystem/DirectoryStream.h"
#include "filesystem/OpenedFile.h"

namespace seeker {

// Owned by one searcher and used by its thread alone, for one search: the directory
// it holds belongs to the tree of the root it was given last.
class NearDirectory {
 public:
  // Files fewer components below the root than this are opened below the root, as
  // they always were: the cache costs an open of its own, worth it only when it saves
  // many components.
  static constexpr size_t kFar = 16;
  // How a directory is opened below another: DirectoryStream::openBeneath unless a
  // test counts the components resolved. Opens follow no link, as openBeneath does.
  using Opener = FileSystem::DirectoryStream (*)(int base, std::string_view rel);

  explicit NearDirectory(Opener opener = &FileSystem::DirectoryStream::openBeneath)
      : opener_(opener) {}

  // The root to open `path` below: `root` for a path that does not begin with the
  // root's path or lies fewer than kFar components below it (also when `root` is null
  // or holds no directory); otherwise the directory of `path`, opened below the one
  // held before when it lies below it, else below `root`, following no link either
  // way, and held until the next directory replaces it. When that open fails, `root`:
  // the open below the root then gives what it gives. The answer is valid until the
  // next call.
  const FileSystem::Root* rootFor(const std::string& path, const FileSystem::Root* root);
  // Closes the directory held, if any.
  void reset();

 private:
  Opener opener_;
  const FileSystem::Root* from_ = nullptr;  // the root the held directory lies below
  FileSystem::DirectoryStream dir_;
  FileSystem::Root near_;  // dir_'s descriptor and its path, ending in "/"
};

}  // namespace seeker
