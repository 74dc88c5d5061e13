#pragma once

// A tmpfs mounted on a directory for the life of an object, for tests about file
// system boundaries. Mounting needs root (CAP_SYS_ADMIN); where the system refuses,
// the object holds no mount and says why, which the test turns into
// GTEST_SKIP() << reason.
//
// Owns its mount; neither copyable nor movable. Use from one thread; destroy it
// before the directory it was mounted on is removed.

#include <string>

namespace swarmtest {

class TmpfsMount {
 public:
  // Mounts a small tmpfs on the existing directory `dir`.
  explicit TmpfsMount(std::string dir);
  // Unmounts (detached, so that a descriptor still open cannot keep it).
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why there is no mount; empty when there is one.
  const std::string& skipReason() const { return skipReason_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string skipReason_;
};

}  // namespace swarmtest
