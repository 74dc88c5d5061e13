/*
 * Isolates a test body in a forked child and lowers the soft descriptor limit to just above the
 * lowest free number.
 */
#include "tests/support/FewDescriptors.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/Deadline.h"

namespace swarmtest {

// Flushing before the fork keeps pending output from being copied into the child and printed
// twice.
int runInChild(const std::function<int()>& body) {
  ::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(kHangLimit.count()));
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool leaveOneDescriptor(struct rlimit& before) {
  if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return false;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  // Descriptors are allocated lowest first: the probe's number is the lowest free one.
  struct rlimit limit = before;
  // The limit is one past the highest usable number: a probe of 7 sets it to 8, leaving 7 free.
  limit.rlim_cur = static_cast<rlim_t>(probe + 1);
  ::close(probe);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace swarmtest
