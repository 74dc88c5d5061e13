#pragma once

// Fixtures shared by the file system layer's tests: a directory holding one entry of
// every kind a listing sorts out, and a way to run a check with an ordinary user's
// rights. Test code only.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ScratchDir.h"
#include "tests/support/Unprivileged.h"

namespace fstest {

using swarmtest::ScratchDir;

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Exit code of a check run by runUnprivileged when the fixture was not locked for
// this user, beside 0 for "passed".
inline constexpr int kStillReachable = 77;

// What runUnprivileged gave: the check's exit code, or why it could not run.
struct UnprivilegedRun {
  std::string skipReason;  // empty when the check ran
  int code = -1;           // the check's answer; -1 when the child did not exit

  bool ran() const { return skipReason.empty(); }
};

// Runs `check` with the rights of an ordinary user in a forked child (dropping to
// uid and gid 65534 when root; as the calling user otherwise).
inline UnprivilegedRun runUnprivileged(const std::function<int()>& check) {
  swarmtest::ChildOutcome out = swarmtest::runAsNobody(
      [&](std::string&) { return check(); }, swarmtest::WhenNotRoot::runAsSelf);
  UnprivilegedRun run;
  run.skipReason = out.skipReason;
  if (out.exited) run.code = out.exitCode;
  return run;
}

// Whether `path` can be opened for reading by the calling process.
inline bool canOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A directory holding one entry of every kind a listing has to sort out.
class ListingFixture {
 public:
  ListingFixture() {
    for (const char* name : {"a.h", "B.H", "a.hpp", "Makefile", ".profile", "dir\\name.h"})
      dir_.write(name, "x");
    dir_.mkdir("sub");
    dir_.mkdir(".git");
    dir_.write("sub/inner.h", "x");
    link("a.h", "link.h");
    link("sub", "linkdir");
    link("nowhere", "broken.h");
    if (::mkfifo(dir_.file("pipe.h").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  }

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  static std::vector<std::string> allFiles() {
    return {"a.h", "B.H", "a.hpp", "Makefile", ".profile", "dir\\name.h"};
  }
  static std::vector<std::string> allDirectories() { return {"sub", ".git"}; }

 private:
  void link(const char* target, const char* name) {
    if (::symlink(target, dir_.file(name).c_str()) != 0) throw std::runtime_error("symlink");
  }
  ScratchDir dir_;
};

}  // namespace fstest
