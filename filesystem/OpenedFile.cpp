#include "filesystem/OpenedFile.h"

#include <cerrno>
#include <cstdint>

#include "filesystem/Descriptors.h"
#include "filesystem/internal/Posix.h"

namespace FileSystem {

CountedFd::CountedFd(const std::string& path, int& error, const Root* root) {
  DescriptorGate& gate = DescriptorGate::instance();
  uint64_t mark = DescriptorGate::kNoMark;
  int idleTries = 0;
  const bool beneath = root != nullptr && root->fd >= 0 && path.size() > root->path.size() &&
                       path.compare(0, root->path.size(), root->path) == 0;
  for (;;) {
    fd_ = beneath ? posix::openBeneath(root->fd,
                                       std::string_view(path).substr(root->path.size()),
                                       posix::kReadFlags)
                  : posix::openForReading(path);
    if (fd_) {
      gate.opened();
      return;
    }
    error = errno;
    // The walk's kept directories close as it goes on: worth waiting for too.
    if (!outOfDescriptors(error) || !gate.retryAfterFull(mark, idleTries, true)) return;
  }
}

void CountedFd::reset() {
  if (!fd_) return;
  fd_.reset();
  DescriptorGate::instance().closed();
}

}  // namespace FileSystem
