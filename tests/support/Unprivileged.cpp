/*
 * Runs a callable in a forked child, normally as uid 65534, and brings its answer back over a
 * pipe. The child sends a kind byte followed by text and leaves through _exit, so the parent's
 * exit handlers do not run twice. The parent reads the pipe first, reaps the child second, and
 * then combines the kind byte with the wait status into a ChildOutcome.
 */
#include "tests/support/Unprivileged.h"

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "tests/support/Deadline.h"
#include "tests/support/ScratchDir.h"

namespace swarmtest {

namespace {

// The first byte of what the child sends: a report follows, or a skip reason.
constexpr char kReport = 'R';
constexpr char kSkip = 'S';
// Exit codes of a child that did not answer for the body.
constexpr int kChildSkipped = 0;
constexpr int kChildThrew = 125;

[[noreturn]] void sendAndExit(int fd, char kind, const std::string& text, int code) {
  try {
    writeAll(fd, std::string(1, kind) + text, "report pipe");
  } catch (...) {
    ::_exit(kChildThrew);
  }
  ::_exit(code);
}

}  // namespace

bool dropToUser(unsigned id) noexcept {
  // Groups go before the uid, because a process that has given up root may no longer change them.
  // Setting the real, effective and saved ids together leaves no root id to return to.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 &&
         ::setresuid(id, id, id) == 0;
}

bool dropToNobody() noexcept { return dropToUser(kNobody); }

unsigned uidOfThisProcess() noexcept { return 200000u + static_cast<unsigned>(::getpid()); }

ChildOutcome runAsNobody(const std::function<int(std::string& report)>& body,
                         WhenNotRoot whenNotRoot) {
  ChildOutcome out;
  const bool root = ::geteuid() == 0;
  if (!root && whenNotRoot == WhenNotRoot::skip) {
    out.skipReason = "needs root to switch to uid 65534";
    return out;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    out.skipReason = std::string("cannot make a pipe: ") + std::strerror(errno);
    return out;
  }
  // Fork copies unflushed stdio buffers, so text still pending here could be written by both
  // processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.skipReason = std::string("cannot fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (root && !dropToNobody()) sendAndExit(fds[1], kSkip, "cannot switch to uid 65534", 0);
    ::alarm(static_cast<unsigned>(kHangLimit.count()));
    std::string report;
    int code = kChildThrew;
    try {
      code = body(report);
    } catch (const CannotRun& e) {
      sendAndExit(fds[1], kSkip, e.what(), kChildSkipped);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unprivileged child: %s\n", e.what());
      ::_exit(kChildThrew);
    } catch (...) {
      std::fprintf(stderr, "unprivileged child: unknown exception\n");
      ::_exit(kChildThrew);
    }
    // The kind byte goes out even when the report is empty, which tells the parent that the body
    // returned. Only eight bits of the code survive an exit.
    sendAndExit(fds[1], kReport, report, code & 0xff);
  }
  ::close(fds[1]);
  // Reading comes before waitpid: a child whose report overfills the pipe blocks until someone
  // reads it. The parent's write end is closed by now, or the pipe would never reach end of file.
  const std::string sent = readAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    out.failure = std::string("waitpid: ") + std::strerror(errno);
    return out;
  }
  out.exited = WIFEXITED(status);
  if (out.exited) out.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    // The alarm's default action kills the child with SIGALRM, so that signal is taken as the hang
    // limit.
    out.hung = out.signal == SIGALRM;
  }
  if (!sent.empty() && sent[0] == kSkip) {
    out.skipReason = sent.substr(1);
  } else if (!sent.empty() && sent[0] == kReport) {
    out.report = sent.substr(1);
  }
  if (out.hung) {
    out.failure = "the unprivileged child did not end within " +
                  std::to_string(kHangLimit.count()) + " s";
  } else if (!out.exited) {
    // A body may itself return 125; its message then holds at least the kind byte. Only 125 with
    // nothing sent counts as a thrown exception.
    out.failure = "the unprivileged child was killed by signal " + std::to_string(out.signal);
  } else if (out.exitCode == kChildThrew && sent.empty()) {
    out.failure = "the unprivileged child failed (see its message above)";
  }
  return out;
}

}  // namespace swarmtest
