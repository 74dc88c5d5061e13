#pragma once

// A directory bind-mounted on another for the life of an object, for tests of a
// directory reached by two paths. Mounting needs root (CAP_SYS_ADMIN); where the
// system refuses, the object holds no mount and says why, which the test turns into
// GTEST_SKIP() << reason.
//
// Owns its mount; neither copyable nor movable. Use from one thread; destroy it
// before either directory is removed.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace swarmtest {

class BindMount {
 public:
  // Mounts the existing directory `source` on the existing directory `target`.
  BindMount(const std::string& source, std::string target) : target_(std::move(target)) {
    if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
      return;
    }
    skipReason_ = "cannot bind-mount " + source + " on " + target_ + ": " +
                  std::strerror(errno) + " (needs root with CAP_SYS_ADMIN)";
  }
  // Unmounts (detached, so that a descriptor still open cannot keep it).
  ~BindMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why there is no mount; empty when there is one.
  const std::string& skipReason() const { return skipReason_; }

 private:
  std::string target_;
  bool mounted_ = false;
  std::string skipReason_;
};

}  // namespace swarmtest
