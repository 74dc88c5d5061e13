#include "filesystem/OpenedFile.h"

#include <cerrno>
#include <cstdint>

#include "filesystem/Descriptors.h"
#include "filesystem/internal/Posix.h"

namespace FileSystem {

CountedFd::CountedFd(const std::string& path, int& error) {
  DescriptorGate& gate = DescriptorGate::instance();
  uint64_t mark = DescriptorGate::kNoMark;
  for (;;) {
    fd_ = posix::openForReading(path);
    if (fd_) {
      gate.opened();
      return;
    }
    error = errno;
    if (!outOfDescriptors(error) || !gate.waitAfterFull(mark)) return;
  }
}

void CountedFd::reset() {
  if (!fd_) return;
  fd_.reset();
  DescriptorGate::instance().closed();
}

}  // namespace FileSystem
