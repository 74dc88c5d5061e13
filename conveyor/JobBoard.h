#pragma once

// The jobs that the consumers of one source post for each other (IJobs): per-thread
// lists of posted jobs, from which any consumer takes one piece at a time. Internal
// to the Conveyor; not installed.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "concurrency/EventCount.h"
#include "concurrency/ThreadSlots.h"
#include "interfaces/IJobs.h"

// Each thread that posts gets a list of its own (one of kSlots, shared round-robin
// past that); a taker looks at its own list first, then at the others. A piece is
// claimed under its list's lock and run outside any lock.
//
// Owned by the source. Every operation may be called from any number of threads at
// once; a job is posted and finished by one thread. `wake` is called, with no lock
// held, when a piece waits to be taken and a sleeping consumer should come for it; it
// must be safe to call from any thread. The board must outlive every call.
class JobBoard {
 public:
  explicit JobBoard(std::function<void()> wake);
  ~JobBoard();
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  // Offers pieces 0 to pieces - 1 of `job` (borrowed until finish returns).
  void post(IJobs::Job& job, size_t pieces);
  // Runs the pieces of `job` that nobody has claimed, lending them `runner` (may be
  // null), or drops them once the job is settled(), then waits until every piece
  // that runs has ended, and forgets the job. Only the thread that posted it.
  void finish(IJobs::Job& job, IJobs::Context* runner);
  // Runs one piece of some posted job on the calling thread, lending it `runner`
  // (may be null); false when none waited.
  bool runOnePiece(IJobs::Context* runner);
  // Whether some piece waits to be claimed, at the moment of the call. No lock.
  bool hasPieces() const { return unclaimed_.load(std::memory_order_acquire) > 0; }

  // Test seams. The posters asleep in finish, waiting for pieces that run elsewhere,
  // at the moment of the call. And a hook that finish calls, on its thread, once it
  // has seen a piece still running and before it announces its wait: a test can end
  // the piece just there. Null unless set; set while no finish runs.
  unsigned waiters() const { return ended_.waiters(); }
  void setBeforeWaitHook(std::function<void()> hook) { beforeWait_ = std::move(hook); }

 private:
  struct Posted {
    IJobs::Job* job;
    size_t pieces;
    size_t next = 0;               // the next piece to claim; under the list's lock
    std::atomic<size_t> ended{0};  // pieces that have ended
  };
  struct alignas(64) List {
    std::mutex mtx;
    std::vector<Posted*> posted;  // jobs with pieces left to claim, oldest first
    std::vector<Posted*> owned;   // every job posted here and not yet finished; owns them
    std::atomic<size_t> size{0};  // posted.size(), written under mtx
  };
  static constexpr unsigned kSlots = 64;

  // With list.mtx held: claims the next piece of `p`, listed there.
  static size_t claimLocked(List& list, Posted* p);
  void runClaimed(Posted* from, size_t piece, IJobs::Context* runner);
  // The record of `job` posted by the calling thread, and its list; null if none.
  Posted* findOwn(IJobs::Job& job, List*& in);

  std::function<void()> wake_;
  concurrency::ThreadSlots slots_{kSlots};
  List lists_[kSlots];
  std::atomic<long> unclaimed_{0};    // pieces posted and not yet claimed
  concurrency::EventCount ended_;     // a poster waits here for its last pieces
  std::function<void()> beforeWait_;  // see setBeforeWaitHook
};
