#pragma once

// Path names of the file system layer: taking path strings apart and joining them.
// Defined in FileSystem.cpp, beside the wildcard matching that shares their rules for
// names and extensions; declared here so that the units below FileSystem.h (File.h)
// can use them. Safe to call from any number of threads; no state.

#include <string>

#include "interfaces/Export.h"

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

}  // namespace FileSystem
