#pragma once

// The search program's use of the index: the two commands on the stores
// (--index-info, --index-drop), and, in a search with --index, the tree's store
// opened, wired into the walk and the searchers, and finished once they have ended.
//
// The main thread's. The filter and the recorder it hands out are used by the walk's
// and the searchers' threads: an IndexUse outlives the Conveyor and the swarm it
// wired.

#include <cstdint>
#include <memory>
#include <optional>

#include "conveyor/Conveyor.h"
#include "executive/CmdParser.h"
#include "executive/Streams.h"
#include "index/Index.h"
#include "seekerswarm/SeekerSwarm.h"

// --index-info and --index-drop as `cmd` asks: their exit status.
int indexCommand(const CmdParser& cmd, Streams::Stdout& out);

class IndexUse {
 public:
  IndexUse() = default;
  IndexUse(const IndexUse&) = delete;
  IndexUse& operator=(const IndexUse&) = delete;

  // With --index in `settings`: opens the tree's store, or says on standard error why
  // none is used (the search is then a plain one). Nothing without --index.
  void open(const CmdParser& settings);
  // The walk's filter and the store's folder, which the walk skips; nothing without
  // a store.
  void wireInto(Conveyor& walk);
  // The searchers' recorder; nothing without a store.
  void wireInto(SeekerSwarm& searchers);
  // Once the searchers and the walk are joined: writes what is settled, and says on
  // standard error why some could not be written.
  void finish();
  // With --index: the files the filter ruled out, 0 when no store is used; empty
  // in a plain search.
  std::optional<std::uint64_t> ruledOut() const;

 private:
  bool wanted_ = false;  // --index was given
  std::unique_ptr<swarmindex::Index> index_;
};
