#pragma once

// For tests of what happens when the process runs out of descriptors: a forked
// child to run the case in (the limit it lowers, and the descriptors it takes, stay
// there), and the lowering of the limit itself.
//
// Thread-safety: call runInChild while the process runs no other thread that might
// hold a lock the child needs (a fork copies only the calling thread).

#include <sys/resource.h>

#include <functional>

namespace swarmtest {

// Runs `body` in a forked child under an alarm of the hang limit and answers its
// exit code (0 to 255), or -1 when the child did not exit (a crash, the alarm) or
// could not be forked.
int runInChild(const std::function<int()>& body);

// Lowers the soft descriptor limit so that exactly one more descriptor can be
// opened; `before` gets the limit to restore. False when it cannot.
bool leaveOneDescriptor(struct rlimit& before);

}  // namespace swarmtest
