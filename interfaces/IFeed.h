#pragma once

#include <atomic>

#include "interfaces/Export.h"
#include "interfaces/IGet.h"
#include "interfaces/IJobs.h"

namespace FileSystem {
class Lease;
}

// A shared source of file paths that hands each one out as a lease (see
// filesystem/Lease.h): the path with its walk position, the descriptor of the file
// when it was opened ahead, and the directory to open it below. What a consumer may
// use is a field of the lease, not an interface the source might also be:
//
//   FileSystem::Lease lease;
//   while (feed.next(lease)) search(lease);
//
// Every lease holds the feed open: until its hold ends, no consumer's next() or
// hasMore() answers false, so a consumer that splits the work on its item into jobs
// (jobs()) still has the others there to run the pieces. The lease's destructor, or
// its end(), releases the hold and gives back a descriptor nobody used. A feed is
// also a plain IGet (get() hands out the path alone, holding nothing).
//
// Threads: any number of consumer threads at once. A lease is used and ended on the
// thread that took it; requestStop and stopFlag from any thread.
class SWARM_EXPORT IFeed : public IGet {
 public:
  // Ends what `lease` still held, then waits, as hasMore() does, for the next item
  // and hands it out in `lease`. False, with the lease empty and holding nothing,
  // once no item will come (the search is over or stopped).
  virtual bool next(FileSystem::Lease& lease) = 0;

  // Ends the search early: from then on no item is handed out, next() and hasMore()
  // answer false, and the work behind the feed ends at its next check. Whether this
  // call was the first to ask: the one that may say why the search stopped.
  virtual bool requestStop() = 0;
  // The flag requestStop() sets; it lives as long as the feed and never goes back to
  // false. Consumers that scan for a long time read it between blocks.
  virtual const std::atomic<bool>& stopFlag() const = 0;
  bool stopRequested() const { return stopFlag().load(std::memory_order_acquire); }

  // The jobs the feed's consumers post for each other, or null when it offers none.
  virtual IJobs* jobs() { return nullptr; }

  // For the lease alone (see Lease::releaseHold and Lease::end): ends one hold that
  // next() began; takes back the descriptor the lease still holds, to close it
  // without making the consumer wait for the close.
  virtual void endHold() noexcept = 0;
  virtual void takeBack(FileSystem::Lease& lease) noexcept = 0;

 protected:
  ~IFeed() override = default;
};
