#pragma once

// For tests that pin which system calls a piece of code makes: a forked child runs the
// code between two marker calls while this process traces it with ptrace and records
// the calls it makes in between, in order.
//
// Thread-safety: call traceCalls while the process runs no other thread that might
// hold a lock the child needs (a fork copies only the calling thread). The child must
// start no thread of its own: only the forked thread is traced.

#include <functional>
#include <string>
#include <vector>

namespace swarmtest {

// What a traced child did between its marks.
struct TracedCalls {
  bool traced = false;          // false: refused or failed (see `why`); nothing else is set
  std::string why;              // why the trace was refused or failed
  std::vector<long> calls;      // the numbers of the calls made between the marks
  std::vector<long> results;    // what each returned (-errno on failure); a call that
                                // never returned has none
  int exitCode = -1;            // the child's exit code, -1 when it did not exit
  int signal = 0;               // the signal that killed the child, 0 when it exited
  bool marked = false;          // both marks were seen
};

// Marks the start and the end of the traced stretch: a getppid() the tracer watches
// for. Call it exactly twice in the body, around the code whose calls count.
void markTrace();

// Called in this process after each traced call returns, with the call's number and
// the call's result, while the child waits: for a test that changes a file at a
// chosen step of the code under test.
using AfterCall = std::function<void(long nr, long result)>;

// Runs `body` in a forked child traced by this process and answers the calls the
// child makes between its two markTrace() calls; the child exits with what `body`
// returns (0 to 255). The child runs under an alarm of the hang limit, so code that
// blocks ends as a child killed by SIGALRM (exitCode -1, signal SIGALRM). `traced` is
// false when the system refuses the trace (a sandbox's seccomp filter, Yama's
// ptrace_scope, a kernel without PTRACE_GET_SYSCALL_INFO).
TracedCalls traceCalls(const std::function<int()>& body, const AfterCall& afterCall = {});

// The name of system call `nr` on this machine for the calls the tests look for, or
// "#<nr>" for another one. The calls that look up an open descriptor (fstat,
// newfstatat, statx) are all named "fstat".
std::string syscallName(long nr);

}  // namespace swarmtest
