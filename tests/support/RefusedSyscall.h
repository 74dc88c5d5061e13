#pragma once

// For tests of a process whose sandbox refuses a system call (a seccomp filter written
// before the call existed, as older container runtimes and systemd's
// SystemCallFilter= have): a filter, written by hand, that answers one call with an
// errno and lets every other call through.
//
// Thread-safety: the filter binds the calling thread and the threads it starts later;
// install it in a forked child (see FewDescriptors.h, runInChild) before it starts any.

#include <string>

namespace swarmtest {

// Installs the filter: system call `nr` of this machine's native ABI fails with `err`
// from now on, in the calling thread and what it starts. Sets no_new_privs first, so
// it works for any user. False, with `why` telling the reason, when it cannot (an
// architecture the filter does not know, a kernel without seccomp).
bool refuseSyscall(long nr, int err, std::string& why);

}  // namespace swarmtest
