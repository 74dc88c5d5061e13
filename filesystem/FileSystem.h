#pragma once

// The file system layer: wildcard matching, directory operations and listings here;
// path names in Path.h; files, byte blocks and file information in File.h. This is
// the one place that talks to the operating system's file calls. The header brings
// the directory stream (DirectoryStream.h), Path.h and File.h with it; the text
// search built on the layer lives in textsearch/. Every operation here is safe to
// call from any number of threads unless its class says otherwise; no operation
// keeps shared state.

#include <string>
#include <vector>

#include "filesystem/DirectoryStream.h"
#include "filesystem/File.h"
#include "filesystem/Path.h"
#include "interfaces/Export.h"

// Whether the bare file name `input` matches the wildcard `pattern`. Knows three
// shapes: the catch-all "*.*", an extension pattern containing "*." (compares the
// extensions, ignoring ASCII case), a name pattern containing ".*" (compares the
// names before the first dot, case-sensitively); anything else matches only itself.
SWARM_EXPORT bool match(const std::string& input, const std::string& pattern);

namespace FileSystem {

// Static directory operations. Listings never fail: a directory that cannot be read
// lists as empty. The boolean operations leave the reason for a false in errno.
class SWARM_EXPORT Directory {
 public:
  static bool create(const std::string& path);
  static bool remove(const std::string& path);
  static bool exists(const std::string& path);
  // Empty when the working directory cannot be determined.
  static std::string getCurrentDirectory();
  static bool setCurrentDirectory(const std::string& path);
  // Names of the regular files directly in `path` that match `pattern`.
  static std::vector<std::string> getFiles(const std::string& path, const std::string& pattern);
  // Names of the subdirectories directly in `path`; `pattern` is not applied.
  static std::vector<std::string> getDirectories(const std::string& path,
                                                 const std::string& pattern = "*.*");
  // Regular files and subdirectories of `path` in one pass. Symbolic links and
  // special files appear in neither list; entries whose type the directory stream
  // does not report are classified without following links.
  static DirectoryListing list(const std::string& path);
  // Whether a directory entry name matches `pattern` the way getFiles decides: the
  // part after the last backslash is tested with match().
  static bool entryMatches(const std::string& entryName, const std::string& pattern);
};

}  // namespace FileSystem
