/*
 * Ties a small tmpfs to an object's lifetime. The destructor detaches only what the constructor
 * mounted, since mounted_ turns true after success alone; a refused mount leaves a reason and
 * nothing to undo.
 */
#include "tests/support/TmpfsMount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace swarmtest {

TmpfsMount::TmpfsMount(std::string dir) : dir_(std::move(dir)) {
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0) {
    mounted_ = true;
    return;
  }
  skipReason_ = "cannot mount a tmpfs on " + dir_ + ": " + std::strerror(errno) +
                " (needs root with CAP_SYS_ADMIN)";
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace swarmtest
