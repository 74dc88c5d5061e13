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

  // A short-lived descriptor was opened. An open that succeeds also ends a run of
  // opens that found the table full (see retryAfterFull).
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
  // none of our short-lived descriptors is open, so nothing would free one. With
  // `keptCount`, descriptors kept open for long (a walk's directories, which the walk
  // closes as it goes on) count too: for opens other than the walk's own, which must
  // not wait for itself.
  bool waitAfterFull(uint64_t& mark, bool keptCount = false);
  // How many threads wait inside waitAfterFull at the moment of the call: for a
  // producer that should not wait for consumers stuck on descriptors, and for tests
  // that must see an open waiting before they close one of ours.
  int waiting() const;
  // The short-lived descriptors open at the moment of the call (opened, neither
  // closed nor kept): for tests, where a leak shows as a count that does not come
  // back to where it started.
  std::int64_t shortOpen() const;

  // What an open short of descriptors goes by: waitAfterFull, and when nothing of
  // ours is open, up to kIdleTries more tries a millisecond apart, for descriptors
  // that others in the process hold for a moment (the C library opens files of its
  // own, for example when a thread first allocates memory). Once kIdleRuns opens in
  // a row have used up their idle tries, the table is taken to be full for good and
  // later opens give up at once when nothing of ours is open, until an open of ours
  // succeeds again (opened()). `mark` and `idleTries` start as kNoMark and 0 for
  // each open.
  static constexpr int kIdleTries = 100;
  static constexpr int kIdleRuns = 3;
  bool retryAfterFull(uint64_t& mark, int& idleTries, bool keptCount);

  // Test seam: the pause before each idle try, a wait of up to a millisecond that one
  // of ours closing ends early, unless a test put in another one (one that counts the
  // tries and returns at once, say). Set it only while no open is short of
  // descriptors; nullptr puts the wait back.
  using IdlePause = void (*)();
  static void setIdlePauseForTesting(IdlePause pause);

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
