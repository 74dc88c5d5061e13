#pragma once

// Running a piece of a test as the unprivileged user (uid and gid 65534, no
// supplementary groups) in a forked child, for cases about permissions that root
// would pass through. The child reports back through its exit code and a report
// string; the parent gets the outcome, or the reason why the case cannot run here,
// which the test turns into GTEST_SKIP() << reason.
//
// Thread-safety: call it while the process runs no other thread that might hold a
// lock the child needs (a fork copies only the calling thread).

#include <functional>
#include <stdexcept>
#include <string>

namespace swarmtest {

// The unprivileged user and group.
inline constexpr unsigned kNobody = 65534;

// Thrown by a body that finds, once it runs as the unprivileged user, that its case
// cannot be set up here; the message becomes the skip reason.
class CannotRun : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a child run gave.
struct ChildOutcome {
  // Why the body did not run (no root, no fork, no switch of user, CannotRun);
  // empty when it ran.
  std::string skipReason;
  bool exited = false;  // the child exited rather than being killed
  int exitCode = -1;    // the body's answer, when it exited
  int signal = 0;       // the signal that ended the child, if one did
  bool hung = false;    // the child ran past the hang limit and was stopped
  std::string report;   // what the body left in its report string
  // A description of a child that died or failed instead of answering, for messages.
  std::string failure;

  bool ran() const { return skipReason.empty(); }
};

// What to do when the calling process is not root and so cannot switch users.
enum class WhenNotRoot {
  skip,       // report a skip reason
  runAsSelf,  // run the body in the child as the calling user, already unprivileged
};

// Drops the calling process to uid/gid 65534 with no supplementary groups; whether
// it could. Uses only async-signal-safe calls, so it may run between fork and exec.
bool dropToNobody() noexcept;

// Like dropToNobody, to uid and gid `id`, which needs no passwd entry.
bool dropToUser(unsigned id) noexcept;

// A uid that no other process on the machine runs as while the calling process lives:
// 200000 plus its pid, which no other live process has (so no other test program,
// of this run or of another one at the same time, gets it). For a child whose
// per-user limits must count only what the child starts itself: RLIMIT_NPROC counts
// every process and thread of the child's real uid, machine-wide, which for uid
// 65534 includes the unprivileged children of every other test program.
unsigned uidOfThisProcess() noexcept;

// Forks; the child switches to the unprivileged user, runs `body` under an alarm of
// the hang limit and exits with the body's answer (0 to 255), sending `report` back.
// An exception from the body (other than CannotRun) is written to standard error and
// fails the child. A failed fork, pipe or user switch gives a skip reason; EINTR is
// retried.
ChildOutcome runAsNobody(const std::function<int(std::string& report)>& body,
                         WhenNotRoot whenNotRoot = WhenNotRoot::skip);

}  // namespace swarmtest
