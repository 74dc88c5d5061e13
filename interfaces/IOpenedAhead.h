#pragma once

#include <cstdint>

#include "interfaces/Export.h"

// The side door of a source of file paths (beside IGet) that opens some files ahead
// of the consumers that will read them, so that many opens are in flight on a file
// system where each one is a round trip. Found by asking the source:
// dynamic_cast<IOpenedAhead*>(source); a consumer of a source without it opens every
// file itself.
//
// Items are named by their walk position, as IGetPositioned or IJobs::getAndHold
// hand it out with the path. A consumer that took an item asks for its descriptor
// once, before it opens the file itself; the source closes every descriptor that
// nobody asks for (a stop, a consumer that ends early).
//
// Threads: any number of consumer threads at once.
class SWARM_EXPORT IOpenedAhead {
 public:
  // The file of the item at `position` when it was opened ahead: true, with `fd`,
  // open read-only, and `size`, its st_size when it was found to be a regular file.
  // The descriptor is the caller's from then on and counted among the file system
  // layer's short-lived descriptors: close it through FileSystem::CountedFd::adopt,
  // so that the close is counted. False when the file was not opened ahead or its
  // open failed: the caller then opens it itself, and sees what that gives. May wait
  // for an open of this very file that is under way.
  virtual bool takeOpened(std::uint64_t position, int& fd, std::int64_t& size) = 0;
  // Closes `fd`, one that takeOpened handed over, on the source's helpers, so that
  // the caller does not wait for the close (a round trip on some network file
  // systems). The caller gives it up: it must not use it any more.
  virtual void closeLater(int fd) = 0;

 protected:
  ~IOpenedAhead() = default;
};
