#pragma once

// Fixtures shared by the file system layer's tests: a directory holding one entry of
// every kind a listing sorts out, and a way to run a check with an ordinary user's
// rights. Test code only; each test program compiles its own copy.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ScratchDir.h"

namespace fstest {

using testsupport::ScratchDir;

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Exit codes of a check run by runUnprivileged, beside 0 for "passed".
inline constexpr int kStillReachable = 77;  // the fixture was not locked for this user
inline constexpr int kCannotDrop = 78;      // privileges could not be dropped

// Runs `check` with the rights of an ordinary user and gives back its result: as
// root, in a forked child that has dropped to uid and gid 65534 (the child only
// reports by exit code); otherwise right here. -1 when the child did not exit.
inline int runUnprivileged(const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  std::cout.flush();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(kCannotDrop);
    ::_exit(check());
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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
