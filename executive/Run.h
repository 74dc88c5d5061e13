#pragma once

// One search, from the start of the pipeline to the exit status: the main thread's
// wait-and-write loop. Only the main thread writes; the walk and the searchers save
// into the inbox, which the loop empties while it waits for them.
//
// When it wakes: each pass waits up to one slice for the searchers to end, then asks
// the walk without waiting. A search that looks often (-l or --json, or --ordered
// with --max-files) has a slice of 1 ms until the first entry came and after every
// pass that took something, doubled up to 8 ms while nothing comes; any other has
// 50 ms, only to notice signals and readers gone. No wait runs past the --timeout
// budget or, once the search was stopped, past its grace.
//
// What a pass does, in this order: a signal the watch took ends the program (the
// progress line erased, what is held dropped, death by the signal); the end of both
// parts ends the loop; a search that looks often takes what was saved and writes what
// may go out (in walk order, what lies below the settled positions); the limit on
// matches, a pipe whose reader went away (asked of the system) and the budget each
// stop the search; from the first stop the threads get kStopGrace to end, past which
// the program writes what it has and exits without joining them; the progress line is
// redrawn, at most every 250 ms.
//
// When it flushes: streaming, once per pass that wrote something (a reader gone, or a
// failed write, stops the search). The report of a search that does not stream is
// kept and written at the end; there, after the last entries, the report and the
// --json summary, standard output is flushed once more, before the --stats line and
// the budget's line go to standard error.
//
// Not thread-safe: the main thread's alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executive/CmdParser.h"
#include "executive/Pipeline.h"
#include "executive/Progress.h"
#include "executive/Results.h"
#include "executive/Signals.h"
#include "executive/Streams.h"
#include "executive/Summary.h"

class Run {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a stopped search is given to end before the program writes what it has
  // and exits without waiting for threads stuck in a system call. Half of the 100 ms
  // a budget may be overrun by: the exit itself waits for requests a network file
  // system has in flight (one round trip).
  static constexpr std::chrono::milliseconds kStopGrace{50};

  // `settings` and the rest outlive the run; `start` is the program's start, which
  // the budget and the summary's time count from.
  Run(const CmdParser& settings, Streams::Stdout& out, Signals::Watch& signals,
      Clock::time_point start);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Runs the search and writes its output: the exit status. Running out of memory on
  // the main thread stops the search and is said once on standard error (status 1).
  // Exits the process itself when stopped threads could not be joined, and dies by a
  // signal the watch took.
  int execute();
  // Whether the search was stopped before its end (a limit, a budget, a reader gone).
  bool stopped() const { return stopRequested_ || pipeline_.limitHit(); }

 private:
  // execute() but for running out of memory.
  int executeSearch();
  // The loop: waits and writes until the search ended (true) or its threads
  // overran the grace after a stop (false).
  bool waitAndWrite();
  // Shows the progress line, when asked for and standard error is a terminal.
  void showProgress();
  bool streaming() const { return s_.listOnly() || s_.json(); }
  // Stops the search for `why`, unless it was stopped already.
  void stop(Summary::StopReason why);
  // Takes what was saved and writes what may go out now: in walk order, what lies
  // below the settled positions; at the end of the search (`all`), everything.
  void emitReady(bool all);
  void emit(Results::Entry& e);
  // Whether the watch took a signal; then cleans up and dies by it.
  void dieIfSignalled();
  // Writes the end of the output (the report, the summary, the timeout line) and
  // gives the exit status.
  int finish(bool joined);
  // The summary's figures; closes the searchers' counts. Once.
  Summary::Counts counts(bool joined);

  const CmdParser& s_;
  Streams::Stdout& out_;
  Signals::Watch& signals_;
  const Clock::time_point start_;
  const char listEnd_;  // what ends a path of -l
  Results::Inbox inbox_;
  Results::Order order_;
  // Declared after the inbox it saves into: destroyed, and so joined, before it.
  Pipeline pipeline_;
  std::optional<Progress::Line> progress_;
  bool sharesTerminal_ = false;
  Summary::StopReason reason_ = Summary::StopReason::none;
  bool stopRequested_ = false;  // stop() was called
  Streams::Written written_ = Streams::Written::ok;
  bool stderrFailed_ = false;
  std::uint64_t matching_ = 0;
  std::uint64_t errors_ = 0;
  bool saidWhyStopped_ = false;  // an entry said the walk or the search stopped
  bool took_ = false;            // whether the latest take found anything
  // The report's sections, kept for the end when nothing streams.
  std::vector<std::string> matchLines_;
  std::vector<std::string> errorLines_;
};
