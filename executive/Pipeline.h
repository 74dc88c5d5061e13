#pragma once

// The search's parts put together from the command line: the query of a search for
// several texts or expressions, compiled before anything starts; with --index the tree's
// store; the Conveyor, whose walk finds the files and saves the directories it
// cannot list into the inbox; the swarm of searchers, which takes the files from it
// and saves the matches and the files it cannot read into the inbox; the limit on
// matches in the order saved; and the signal watch's stop.
//
//   Pipeline pipeline(settings, inbox, signals);
//   if (!pipeline.start()) return 1;
//   ... wait, take from the inbox ...
//   pipeline.join();
//
// The main thread's. The destructor stops whatever still runs and joins it, then
// takes the stop back from the watch; the inbox must outlive the pipeline.

#include <atomic>
#include <memory>
#include <optional>

#include "conveyor/Conveyor.h"
#include "executive/CmdParser.h"
#include "executive/IndexUse.h"
#include "executive/Results.h"
#include "executive/Signals.h"
#include "seekerswarm/SeekerSwarm.h"
#include "textsearch/MultiSearch.h"

class Pipeline {
 public:
  Pipeline(const CmdParser& settings, Results::Inbox& inbox, Signals::Watch& signals)
      : s_(settings), inbox_(inbox), signals_(signals) {}
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Builds the parts and starts the walk and the searchers. False when the query
  // could not be compiled (nothing started) or the searchers could not start: said on
  // standard error, and what did start has ended.
  // A std::bad_alloc passes through, with whatever started still running.
  bool start();

  // Whether the Conveyor was made: from then on stops reach it.
  bool built() const { return conveyor_ != nullptr; }
  // Asks the walk and the searchers to stop; nothing before built().
  void requestStop() {
    if (conveyor_ != nullptr) conveyor_->requestStop();
  }
  // Whether the limit on matches in the order saved was met (and the search asked
  // to stop). Any thread.
  bool limitHit() const { return limitHit_.load(std::memory_order_acquire); }

  // Once started.
  Conveyor& walk() { return *conveyor_; }
  SeekerSwarm& searchers() { return *search_; }

  // Waits for the searchers and the walk to end; then the index writes what is
  // settled. (Left unjoined, stuck threads' recorder sessions live on: nothing is
  // written.)
  void join();
  // The files the index ruled out, for the summary (see IndexUse::ruledOut).
  std::optional<std::uint64_t> ruledOut() const { return index_.ruledOut(); }

 private:
  // Compiles the query when the search has one (not exactly one fixed text); false,
  // said on standard error, when it cannot be.
  bool compileQuery();

  const CmdParser& s_;
  Results::Inbox& inbox_;
  Signals::Watch& signals_;
  // Declared first of what it wires: it outlives the Conveyor and the swarm.
  IndexUse index_;
  std::shared_ptr<const FileSystem::MultiSearch> query_;  // null: the one fixed text
  Conveyor* conveyor_ = nullptr;
  SeekerSwarm* search_ = nullptr;
  std::atomic<bool> limitHit_{false};
};
