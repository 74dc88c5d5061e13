#pragma once

#include <string>

#include "interfaces/Export.h"

// A source whose items are paths below one directory that it holds open: beside IGet,
// found by asking the source with dynamic_cast<IRooted*>. A consumer opens an item
// that starts with rootPath() relative to rootDescriptor(), by the rest of the path,
// so that no symbolic link swapped in below that directory is followed and paths
// longer than PATH_MAX can be opened; an item that does not start with it is opened
// as it is.
//
// Threads: any consumer thread. Both answers stay the same while consumers take
// items (between two starts of the source's walk); rootDescriptor() is -1 when the
// source holds no directory.
class SWARM_EXPORT IRooted {
 public:
  // An O_PATH descriptor of the directory, owned by the source.
  virtual int rootDescriptor() const = 0;
  // The directory's path as the items begin with it, ending in "/".
  virtual const std::string& rootPath() const = 0;

 protected:
  ~IRooted() = default;
};
