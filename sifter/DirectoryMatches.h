#pragma once

// One directory's listing as the finder's walk takes it: the full paths of the files
// that match its patterns, in pattern order, and each entry shown to the walk first
// (which makes nodes of the subdirectories). Internal to the finder; not installed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/DirectoryStream.h"
#include "filesystem/Error.h"
#include "interfaces/IFileFilter.h"

namespace finder {

// Sees each entry of a listing, regular file or subdirectory, before it is matched.
class EntryVisitor {
 public:
  // `name` is valid during the call only. May throw; the listing then ends.
  virtual void onEntry(std::string_view name, bool isDirectory) = 0;

 protected:
  ~EntryVisitor() = default;
};

// Reads `dir` to its end. Appends to `matches` the path `dirPath` + name of each
// regular file whose name matches one of `patterns` and that `filter` (may be null)
// does not rule out: grouped by pattern in pattern
// order, each group in listing order, so that a file matching two patterns comes
// twice. Adds the lengths of the appended paths to `matchBytes`, and shows every entry
// to `visitor` first. Returns 0, or the errno of a read that failed part way, after
// the matches read before it.
//
// An exception (from the visitor, or std::bad_alloc) propagates with `matches` and
// `matchBytes` as they were before the call. May be called from any number of
// threads at once, each on its own directory; keeps nothing between calls.
int matchEntries(FileSystem::DirectoryStream& dir, const std::string& dirPath,
                 const std::vector<std::string>& patterns, std::vector<std::string>& matches,
                 size_t& matchBytes, EntryVisitor& visitor,
                 IFileFilter::Directory* filter = nullptr);

// Whether a failure to open or list a directory, by errno, is worth an error entry.
// A directory that is gone, is no directory (or a link now), or may not be read is
// skipped silently; so is a path too long to open, as a start path that long always
// was.
bool worthAnEntry(int err);

// A failed directory's error: the system's text for `err` and `dirPath` without its
// final "/".
FileSystem::Error directoryError(int err, const std::string& dirPath);

}  // namespace finder
