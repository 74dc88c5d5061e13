/*
 * Forks a child, has it ask to be traced, and steps it from one system call stop to the next until
 * it ends. The child stops itself with SIGSTOP before running the body, so the tracer can set its
 * options first. Each call gives two stops: the entry supplies the number, the exit supplies the
 * result. A count of getppid entries decides which calls are kept.
 */
#include "tests/support/SyscallTrace.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "tests/support/Deadline.h"

namespace swarmtest {

namespace {

pid_t waitFor(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Ends a child that the trace gave up on, and reaps it.
void killChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  waitFor(pid, status);
}

}  // namespace

// Enters the kernel directly through syscall(), so each use gives the tracer one entry stop to
// count.
void markTrace() { ::syscall(SYS_getppid); }

TracedCalls traceCalls(const std::function<int()>& body, const AfterCall& afterCall) {
  TracedCalls out;
  // The child tells through the pipe why it could not be traced.
  int refusal[2];
  if (::pipe2(refusal, O_CLOEXEC) != 0) {
    out.why = std::string("pipe2: ") + std::strerror(errno);
    return out;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.why = std::string("fork: ") + std::strerror(errno);
    ::close(refusal[0]);
    ::close(refusal[1]);
    return out;
  }
  if (pid == 0) {
    ::close(refusal[0]);
    ::alarm(static_cast<unsigned>(kHangLimit.count()));
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      // Saved first, since write() may itself change errno.
      const int err = errno;
      [[maybe_unused]] ssize_t n = ::write(refusal[1], &err, sizeof err);
      ::_exit(1);
    }
    ::close(refusal[1]);
    ::raise(SIGSTOP);
    ::_exit(body() & 0xff);
  }
  ::close(refusal[1]);
  int status = 0;
  if (waitFor(pid, status) != pid) {
    out.why = std::string("waitpid: ") + std::strerror(errno);
    killChild(pid);
    ::close(refusal[0]);
    return out;
  }
  int err = 0;
  // Read only once the child has ended: both write ends are then closed, so a child that wrote
  // nothing gives end of file, not a blocked read.
  const bool refused = !WIFSTOPPED(status) && ::read(refusal[0], &err, sizeof err) == sizeof err;
  ::close(refusal[0]);
  if (refused) {
    out.why = std::string("PTRACE_TRACEME: ") + std::strerror(err);
    return out;
  }
  if (!WIFSTOPPED(status)) {
    out.why = "the child ended before it stopped for the tracer";
    return out;
  }
  // TRACESYSGOOD sets bit 7 in the signal of a system call stop, which tells it from a real
  // SIGTRAP; EXITKILL ends the child if this process dies.
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    out.why = std::string("PTRACE_SETOPTIONS: ") + std::strerror(errno);
    killChild(pid);
    return out;
  }
  int marks = 0;
  bool recordingCall = false;  // the call now stopped at is recorded
  int signal = 0;
  for (;;) {
    // The first pass sends signal 0, which drops the SIGSTOP the child raised.
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) {
      out.why = std::string("PTRACE_SYSCALL: ") + std::strerror(errno);
      killChild(pid);
      return out;
    }
    signal = 0;
    if (waitFor(pid, status) != pid) {
      out.why = std::string("waitpid: ") + std::strerror(errno);
      killChild(pid);
      return out;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal for the child (its alarm, say): delivered as it would be untraced.
      signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
      // A failure before anything was seen counts as a refusal; a later one skips just this stop.
      if (out.calls.empty() && marks == 0) {
        out.why = std::string("PTRACE_GET_SYSCALL_INFO: ") + std::strerror(errno);
        killChild(pid);
        return out;
      }
      continue;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const long nr = static_cast<long>(info.entry.nr);
      recordingCall = false;
      // With getppid, openat, read, getppid, marks goes 0, 1, 1, 1, 2 and calls holds openat and
      // read. The marks themselves are not recorded.
      if (nr == SYS_getppid) {
        ++marks;
      } else if (marks == 1) {
        out.calls.push_back(nr);
        recordingCall = true;
      }
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && recordingCall) {
      recordingCall = false;
      const long result = static_cast<long>(info.exit.rval);
      out.results.push_back(result);
      // The child stays stopped until the next PTRACE_SYSCALL, so the callback's changes are in
      // place before it runs on.
      if (afterCall) afterCall(out.calls.back(), result);
    }
  }
  out.traced = true;
  out.marked = marks >= 2;
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return out;
}

std::string syscallName(long nr) {
  static const std::pair<long, const char*> kNames[] = {
      {SYS_openat2, "openat2"},
      {SYS_openat, "openat"},
      {SYS_newfstatat, "fstat"},
#ifdef SYS_fstat
      {SYS_fstat, "fstat"},
#endif
      {SYS_statx, "fstat"},
      {SYS_read, "read"},
      {SYS_pread64, "pread64"},
      {SYS_readv, "readv"},
      {SYS_lseek, "lseek"},
#ifdef SYS_fadvise64
      {SYS_fadvise64, "fadvise64"},
#endif
      {SYS_close, "close"},
      {SYS_futex, "futex"},
      {SYS_mmap, "mmap"},
      {SYS_munmap, "munmap"},
      {SYS_madvise, "madvise"},
      {SYS_brk, "brk"},
      {SYS_rt_sigaction, "rt_sigaction"},
      {SYS_rt_sigprocmask, "rt_sigprocmask"},
  };
  // A linear scan; several numbers may share one name.
  for (const auto& [number, name] : kNames)
    if (number == nr) return name;
  return "#" + std::to_string(nr);
}

}  // namespace swarmtest
