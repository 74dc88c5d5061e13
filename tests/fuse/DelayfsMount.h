#pragma once

// What the FUSE tests share: one bench/delayfs process serving a source tree at a
// mount point, in which reads and listings of names holding kFragment fail with EIO,
// set up by a test and always taken down by it. Everything here lives in an
// anonymous namespace: each test program has its own copy. Call from one thread. The
// including program defines DELAYFS_BIN, the built layer's path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

const std::string kDelayfs = DELAYFS_BIN;

// Reads and listings of names holding this fail with EIO.
const std::string kFragment = "zz-eio";

// Hang guards: the mount must appear, and the layer end after unmounting, by then.
constexpr std::chrono::seconds kMountDeadline = swarmtest::kHangLimit;
constexpr std::chrono::seconds kExitDeadline = swarmtest::kHangLimit;

// Whether `mountPoint` is a delayfs mount, from /proc/self/mountinfo: reading it
// never touches the mounted file system, so it cannot hang on a stuck layer.
inline bool isMounted(const std::string& mountPoint) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == mountPoint && line.find(" - fuse.delayfs ") != std::string::npos) return true;
  }
  return false;
}

// Owns one delayfs process serving `source` read-only at `mountPoint`, in the
// foreground, with its standard error in a file. The destructor always unmounts
// (fusermount3 -u, then a lazy unmount) and reaps the process, killing it at the
// deadline. Not thread-safe.
class DelayfsMount {
 public:
  DelayfsMount(const std::string& source, const std::string& mountPoint,
               const std::string& stderrFile, const std::vector<std::string>& options = {})
      : mountPoint_(mountPoint), stderrFile_(stderrFile) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "/dev/fuse is not usable here: " + std::string(std::strerror(errno));
      return;
    }
    std::vector<std::string> words{kDelayfs, "--fail", kFragment};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {source, mountPoint});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) fail("open " + stderrFile);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
          ::dup2(err, STDERR_FILENO) < 0)
        ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(err);

    const auto deadline = std::chrono::steady_clock::now() + kMountDeadline;
    while (!isMounted(mountPoint_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string said = swarmtest::readFile(stderrFile_);
        // Exit status 4: libfuse could not mount (refused, no permission).
        if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
          skip_ = "FUSE cannot mount here: " + said;
        } else {
          failure_ =
              "delayfs ended before mounting (status " + std::to_string(status) + "): " + said;
        }
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        failure_ = "delayfs did not mount within " + std::to_string(kMountDeadline.count()) +
                   " s: " + swarmtest::readFile(stderrFile_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~DelayfsMount() {
    unmount();
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "delayfs did not end within " << kExitDeadline.count()
                      << " s of the unmount; killed";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(isMounted(mountPoint_)) << mountPoint_ << " is still mounted";
  }

  DelayfsMount(const DelayfsMount&) = delete;
  DelayfsMount& operator=(const DelayfsMount&) = delete;

  // Empty when mounted; otherwise why the test must skip, or why it fails.
  const std::string& skipReason() const { return skip_; }
  const std::string& failure() const { return failure_; }

 private:
  // fusermount3 -u; where that fails or is missing, a lazy unmount. The layer ends
  // once its mount is gone.
  void unmount() const {
    if (!isMounted(mountPoint_)) return;
    std::string fusermount;
    for (const char* p : {"/usr/bin/fusermount3", "/bin/fusermount3"})
      if (fusermount.empty() && ::access(p, X_OK) == 0) fusermount = p;
    if (!fusermount.empty()) runProgram(fusermount, {"-u", mountPoint_});
    if (isMounted(mountPoint_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (isMounted(mountPoint_) && !fusermount.empty())
      runProgram(fusermount, {"-u", "-z", mountPoint_});
  }

  std::string mountPoint_;
  std::string stderrFile_;
  pid_t pid_ = -1;
  std::string skip_;
  std::string failure_;
};

}  // namespace
