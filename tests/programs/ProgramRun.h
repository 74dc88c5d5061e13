#pragma once

// What the program tests share: running a built program in a child process with its
// standard output and error captured (or standard output sent to a chosen sink),
// under the hang limit, which kills a hung child. Everything here lives in an
// anonymous namespace: each test program has its own copy. Call from one thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystem/FileSystem.h"
#include "tests/support/Deadline.h"
#include "tests/support/ProgramCopy.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/Sorted.h"
#include "tests/support/Unprivileged.h"

namespace {

using swarmtest::ProgramCopy;
using swarmtest::ScratchDir;
using swarmtest::sorted;

// Where the child's standard output goes.
enum class StdoutSink {
  kCaptured,    // a pipe the parent reads
  kClosedPipe,  // a pipe whose reading end is closed before the child starts
  kDevFull,     // /dev/full: every write fails with ENOSPC
};

// How the child is set up before the program starts.
struct ChildSetup {
  bool unprivileged = false;  // as root, switch to uid/gid `uid` first
  long taskLimit = -1;        // when 0 or more, RLIMIT_NPROC: the threads and processes
                              // the child's user may have in all, machine-wide
  unsigned uid = swarmtest::kNobody;
  long addressSpace = -1;     // when 0 or more, RLIMIT_AS in bytes
  long descriptors = -1;      // when 0 or more, RLIMIT_NOFILE
  bool stderrDevFull = false;  // standard error to /dev/full instead of a pipe
  bool closedStdin = false;   // standard input closed: the program's first open gets 0
  // When not empty, standard input is this file, opened for reading (else the parent's).
  std::string stdinPath;
  // When not empty, LD_LIBRARY_PATH for the program (a copy's libraries, see
  // ProgramCopy), searched before the run path the build wrote into it.
  std::string libraryPath;
  // NAME=value entries added to the program's environment.
  std::vector<std::string> environment;
};

// The exit code of a child whose setup failed before the program started.
constexpr int kSetupFailed = 126;
// The exit code of a child whose user cannot reach the program it was to start.
constexpr int kProgramUnreachable = 124;

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;      // -1 when the child did not exit normally
  int signal = 0;         // the signal that ended the child, if any
  bool timedOut = false;  // killed at the deadline
};

[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs `program` with `args` in the working directory `cwd` (the parent's when
// empty), set up as `setup` says, and waits for it to end or for the hang limit.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd = "", StdoutSink sink = StdoutSink::kCaptured,
                            const ChildSetup& setup = {}) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The child's environment: this one, except that under a task cap the address
  // sanitizer's leak check at exit, which needs a thread of its own, is turned off.
  std::vector<std::string> env;
  bool asanOptionsSeen = false;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!setup.libraryPath.empty() && std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) continue;
    env.emplace_back(*e);
    if (setup.taskLimit >= 0 && env.back().rfind("ASAN_OPTIONS=", 0) == 0) {
      env.back() += ":detect_leaks=0";
      asanOptionsSeen = true;
    }
  }
  if (setup.taskLimit >= 0 && !asanOptionsSeen) env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  if (!setup.libraryPath.empty()) env.push_back("LD_LIBRARY_PATH=" + setup.libraryPath);
  env.insert(env.end(), setup.environment.begin(), setup.environment.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");
  if (sink == StdoutSink::kClosedPipe) {
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  int devFull = -1;
  if (sink == StdoutSink::kDevFull || setup.stderrDevFull) {
    devFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (devFull < 0) fail("open /dev/full");
  }

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::signal(SIGPIPE, SIG_DFL);
    const int outFd = sink == StdoutSink::kDevFull ? devFull : outPipe[1];
    const int errFd = setup.stderrDevFull ? devFull : errPipe[1];
    if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0)
      ::_exit(kSetupFailed);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(kSetupFailed);
    if (setup.closedStdin) ::close(STDIN_FILENO);
    if (!setup.stdinPath.empty()) {
      const int in = ::open(setup.stdinPath.c_str(), O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(kSetupFailed);
      if (in != STDIN_FILENO) ::close(in);
    }
    if (setup.unprivileged && ::geteuid() == 0 && !swarmtest::dropToUser(setup.uid))
      ::_exit(kSetupFailed);
    if (setup.unprivileged && ::access(argv[0], X_OK) != 0) ::_exit(kProgramUnreachable);
    if (setup.taskLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(setup.taskLimit),
                         static_cast<rlim_t>(setup.taskLimit)};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(kSetupFailed);
    }
    if (setup.descriptors >= 0) {
      const rlimit limit{static_cast<rlim_t>(setup.descriptors),
                         static_cast<rlim_t>(setup.descriptors)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(kSetupFailed);
    }
    // Last: nothing of the setup above may need more memory than the limit leaves.
    if (setup.addressSpace >= 0) {
      const rlimit limit{static_cast<rlim_t>(setup.addressSpace),
                         static_cast<rlim_t>(setup.addressSpace)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(kSetupFailed);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (devFull >= 0) ::close(devFull);

  RunResult r;
  const swarmtest::Deadline deadline;
  int openFds[2] = {outPipe[0], errPipe[0]};
  std::string* into[2] = {&r.out, &r.err};
  while (openFds[0] >= 0 || openFds[1] >= 0) {
    const std::chrono::milliseconds left = deadline.left();
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {openFds[i], POLLIN, 0};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("poll");
    for (int i = 0; i < 2; ++i) {
      if (openFds[i] < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(openFds[i], buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(openFds[i]);
        openFds[i] = -1;
      }
    }
  }
  for (int fd : openFds)
    if (fd >= 0) ::close(fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The lines of `text`, each without its newline. A last line without a newline
// counts too.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a demo's output after the title `title` and its underline, up to the
// next line that starts with "Total: " or to the end.
inline std::vector<std::string> demoSection(const std::string& out, const std::string& title) {
  const std::vector<std::string> lines = splitLines(out);
  auto begin = std::find(lines.begin(), lines.end(), title);
  if (begin == lines.end() || ++begin == lines.end()) return {};
  ++begin;
  auto end = std::find_if(begin, lines.end(),
                          [](const std::string& l) { return l.rfind("Total: ", 0) == 0; });
  return {begin, end};
}

// The paths the finder yields for `dir` (ending in "/") in its walk order: the
// directory's own files, one listing per pattern in pattern order, then each
// subdirectory's walk in listing order when `recursive`.
inline void walkOrder(const std::string& dir, const std::vector<std::string>& patterns,
                      bool recursive, std::vector<std::string>& out) {
  for (const std::string& pattern : patterns)
    for (const std::string& name : FileSystem::Directory::getFiles(dir, pattern))
      out.push_back(dir + name);
  if (!recursive) return;
  for (const std::string& sub : FileSystem::Directory::getDirectories(dir))
    walkOrder(dir + sub + "/", patterns, recursive, out);
}

}  // namespace
