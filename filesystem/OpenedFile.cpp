/*
 * Opens files for reading and reports opens and closes to the shared DescriptorGate, which also
 * decides whether an open that ran out of descriptors is retried.
 */
#include "filesystem/OpenedFile.h"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "filesystem/Descriptors.h"
#include "filesystem/internal/Posix.h"

namespace FileSystem {

bool CountedFd::openOnce(const std::string& path, int& error, const Root* root) {
  // A path equal to the root's leaves nothing after the prefix, so it is opened by its full path.
  const bool beneath = root != nullptr && root->fd >= 0 && path.size() > root->path.size() &&
                       path.compare(0, root->path.size(), root->path) == 0;
  fd_ = beneath ? posix::openBeneath(root->fd, std::string_view(path).substr(root->path.size()),
                                     posix::kReadFlags)
                : posix::openForReading(path);
  if (!fd_) {
    error = errno;
    return false;
  }
  DescriptorGate::instance().opened();
  return true;
}

// Only running out of descriptors is retried; another error ends the loop with the object empty
// and error set.
CountedFd::CountedFd(const std::string& path, int& error, const Root* root) {
  DescriptorGate& gate = DescriptorGate::instance();
  uint64_t mark = DescriptorGate::kNoMark;
  int idleTries = 0;
  // The walk's kept directories close as it goes on: worth waiting for too.
  while (!openOnce(path, error, root) && outOfDescriptors(error) &&
         gate.retryAfterFull(mark, idleTries, true)) {
  }
}

CountedFd CountedFd::tryOpen(const std::string& path, int& error, const Root* root) {
  CountedFd c;
  c.openOnce(path, error, root);
  return c;
}

void CountedFd::reset() {
  // Without this return, resetting an empty object would report a close that had no matching
  // opened().
  if (!fd_) return;
  fd_.reset();
  DescriptorGate::instance().closed();
}

}  // namespace FileSystem
