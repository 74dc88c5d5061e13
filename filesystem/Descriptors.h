#pragma once

// Process-wide bookkeeping of the descriptors that the file system layer opens for a
// short while (a file being scanned, a directory being listed), so that an open that
// fails because the process is out of descriptors can wait for one of ours to close
// instead of failing, and a test seam that makes directory opens and listings fail
// with a chosen errno.
//
// The layer is compiled into several shared libraries of one process; the functions
// here are exported, so every copy of the layer uses the one instance that the
// dynamic linker finds first. They are thread-safe.

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "interfaces/Export.h"

namespace FileSystem {

// Counts our short-lived descriptors and the closes of any of ours. Every operation
// may be called from any thread.
class SWARM_EXPORT DescriptorGate {
 public:
  // The one instance of the process.
  static DescriptorGate& instance();

  // What waitAfterFull is first given for one open.
  static constexpr uint64_t kNoMark = ~uint64_t{0};

  // A short-lived descriptor was opened.
  void opened();
  // A short-lived descriptor was closed.
  void closed();
  // A short-lived descriptor is kept open for longer: it no longer counts among
  // those a thread short of descriptors waits for.
  void kept();
  // A kept descriptor was closed.
  void keptClosed();
  // After an open that failed with EMFILE or ENFILE: whether to try again. `mark`
  // starts as kNoMark for each open and carries what the gate has seen between its
  // calls. True at once after the first failure and whenever one of ours closed
  // since the last call; otherwise waits for such a close, and answers false when
  // none of our short-lived descriptors is open, so nothing would free one.
  bool waitAfterFull(uint64_t& mark);
  // Test seam: the threads asleep in waitAfterFull at the moment of the call, for
  // tests that must act only once a thread really waits there.
  int waitersForTesting() const;

  // The process's soft limit on open descriptors (RLIMIT_NOFILE); a large number when
  // there is none.
  static uint64_t softLimit();

 private:
  DescriptorGate() = default;
};

// Whether an errno means the process or the system is out of descriptors.
inline bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// A test seam: where a hook is set, each directory open and listing asks it, with
// the directory's last name component, for an errno to fail with (0: none). An
// open fails at once; a listing fails after its first batch of entries. Set it only
// while no walk runs.
enum class DirectoryStep { open, read };
using DirectoryFaultHook = int (*)(std::string_view name, DirectoryStep step);
SWARM_EXPORT void setDirectoryFaultHook(DirectoryFaultHook hook);
SWARM_EXPORT DirectoryFaultHook directoryFaultHook();

}  // namespace FileSystem
