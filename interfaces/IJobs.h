#pragma once

#include <cstddef>

#include "interfaces/Export.h"

// The jobs the consumers of one feed post for each other (IFeed::jobs()): a consumer
// that holds a lease may split the work on its item into pieces that the feed's other
// consumers run while they would otherwise wait in next() or hasMore(). The lease's
// hold keeps them there until the pieces have come.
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

  // Offers the pieces of `job` to the other consumers. The job is borrowed: the
  // poster keeps it alive until finish(job) has returned. `pieces` > 0.
  virtual void post(Job& job, size_t pieces) = 0;
  // Runs on the calling thread the pieces of `job` that nobody has started, then
  // waits until every piece has ended.
  virtual void finish(Job& job) = 0;

 protected:
  ~IJobs() = default;
};
