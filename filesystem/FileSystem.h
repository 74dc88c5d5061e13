#pragma once

// The file system layer: path names and wildcard matching, directory operations
// and listings here; files, byte blocks and file information in File.h. This is the
// one place that talks to the operating system's file calls. The header brings the
// directory stream (DirectoryStream.h) and File.h with it; the text search built on
// the layer lives in textsearch/. Every operation here is safe to call from any
// number of threads unless its class says otherwise; no operation keeps shared state.

#include <string>
#include <vector>

#include "filesystem/DirectoryStream.h"
#include "filesystem/File.h"
#include "interfaces/Export.h"

// Whether the bare file name `input` matches the wildcard `pattern`. Knows three
// shapes: the catch-all "*.*", an extension pattern containing "*." (compares the
// extensions, ignoring ASCII case), a name pattern containing ".*" (compares the
// names before the first dot, case-sensitively); anything else matches only itself.
SWARM_EXPORT bool match(const std::string& input, const std::string& pattern);

namespace FileSystem {

// Static helpers that take path strings apart and join them. "/" and the backslash
// both count as separators; the operations never touch the file system except
// getFullFileSpec.
class SWARM_EXPORT Path {
 public:
  // Absolute, resolved form of the directory that holds `fileSpec` (the lowercased
  // directory part is resolved). Empty when it cannot be resolved.
  static std::string getFullFileSpec(const std::string& fileSpec);
  // Directory part including its final separator, lowercased; "." when there is none.
  static std::string getPath(const std::string& fileSpec);
  // The name part, with or without its extension (everything from the first dot).
  static std::string getName(const std::string& fileSpec, bool withExt = true);
  // The extension after the last dot, lowercased; empty when there is none.
  static std::string getExt(const std::string& fileSpec);
  // `path` and `name` joined by a separator; `name` alone when `path` is empty.
  static std::string fileSpec(const std::string& path, const std::string& name);
  static std::string toLower(const std::string& src);
  static std::string toUpper(const std::string& src);
};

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
