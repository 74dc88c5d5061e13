#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "interfaces/Export.h"

// The side door of a shared source (beside IGet): a consumer that took an item may
// split the work on it into pieces that the source's other consumers run while they
// would otherwise wait in hasMore(). Found by asking the source:
// dynamic_cast<IJobs*>(source); a source without it is used through IGet alone.
//
// A consumer that may post jobs takes its items with getAndHold instead of get, and
// calls release once done with the item; between the two, no consumer's hasMore()
// answers false, so the others are still there when the pieces come.
//
// Threads: every operation may be called from any number of consumer threads at
// once. A job is posted, finished and released by one thread, one job at a time.
class SWARM_EXPORT IJobs {
 public:
  // What a consumer lends to the pieces it runs for others (its buffers, say). A
  // consumer registers its own with useContext; a piece gets the context of the
  // consumer that runs it, or null when that consumer registered none. Owned by the
  // consumer; the job that receives it uses it only inside run() and checks its type.
  class Context {
   public:
    virtual ~Context() = default;
  };

  // Work in pieces numbered 0 to pieces - 1; each piece is run once, on some
  // consumer's thread (the poster's included), and several pieces at once.
  class Job {
   public:
    // Runs one piece on the calling thread, with the running consumer's context (may
    // be null). Must not throw.
    virtual void run(size_t piece, Context* runner) noexcept = 0;
    // Whether the pieces that have not run yet need not run any more (the job's
    // outcome is known, or it was called off): the poster's finish then drops them
    // instead of running them. Any thread.
    virtual bool settled() const noexcept { return false; }

   protected:
    ~Job() = default;
  };

  // Registers the calling thread's context for the pieces it runs from now on (null:
  // none). The context must outlive its registration: register null before it dies.
  virtual void useContext(Context* context) = 0;
  // The calling consumer takes no more items: the one it took last is finished, also
  // when its loop ended by an exception rather than by a false hasMore().
  virtual void leave() = 0;

  // Like IGet::get, and the source counts the caller as busy with the item until its
  // release(). `position` gets the item's place in the source's order, as
  // IGetPositioned::getPositioned gives it, or UINT64_MAX when the source keeps none.
  // False, with nothing held and UINT64_MAX, when another consumer took the last
  // item and none will come (where get() hands back an empty string).
  virtual bool getAndHold(std::string& item, std::uint64_t& position) = 0;
  // Ends the hold that the caller's last getAndHold began.
  virtual void release() = 0;
  // Offers the pieces of `job` to the other consumers. The job is borrowed: the
  // poster keeps it alive until finish(job) has returned. `pieces` > 0.
  virtual void post(Job& job, size_t pieces) = 0;
  // Runs on the calling thread the pieces of `job` that nobody has started, then
  // waits until every piece has ended.
  virtual void finish(Job& job) = 0;

 protected:
  ~IJobs() = default;
};
