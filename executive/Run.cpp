#include "executive/Run.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <new>
#include <utility>

#include "executive/Json.h"
#include "executive/StopNote.h"
#include "utility/Utility.h"

using namespace MyUtil;
using Results::Entry;
using Streams::Written;
using Summary::StopReason;

namespace {

// One line per element. The lines of a list are written unflushed and reach the
// stream at the list's end (the next title or empty line flushes): a report of tens
// of thousands of paths would otherwise pay one write call per line.
void printStringVector(const std::vector<std::string>& lines) {
  std::string line;
  for (const std::string& element : lines) {
    line.assign(element).push_back('\n');
    showMsg(line, false);
  }
}

// The columns of the terminal on standard error; 0 when it does not say.
size_t terminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Whether standard output and standard error are the same terminal.
bool outputSharesTerminal() {
  struct stat out, err;
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
         ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

}  // namespace

Run::Run(const CmdParser& settings, Streams::Stdout& out, Signals::Watch& signals,
         Clock::time_point start)
    : s_(settings),
      out_(out),
      signals_(signals),
      start_(start),
      listEnd_(settings.nulTerminated() ? '\0' : '\n'),
      order_(settings.ordered(), settings.maxFiles()),
      pipeline_(settings, inbox_, signals) {}

void Run::stop(StopReason why) {
  if (reason_ != StopReason::none) return;
  reason_ = why;
  stopRequested_ = true;
  pipeline_.requestStop();
}

void Run::dieIfSignalled() {
  const int sig = signals_.caught();
  if (sig == 0) return;
  if (progress_) progress_->erase();
  out_.buffer().discard();
  Signals::Watch::dieBy(sig);
}

void Run::emit(Entry& e) {
  if (e.isError) {
    ++errors_;
    if (StopNote::saysWhyStopped(e)) saidWhyStopped_ = true;
  } else {
    ++matching_;
  }
  if (s_.json()) {
    if (e.isError)
      std::cout << Json::errorLine(e.text, e.path, e.hasPath);
    else if (s_.wantTexts())
      std::cout << Json::matchLine(e.text, e.texts);
    else
      std::cout << Json::matchLine(e.text);
  } else if (s_.listOnly()) {
    if (e.isError) {
      // Appended piece by piece: GCC 12 at -O3 misreads `"..." + std::string` (-Wrestrict).
      showErr(std::string("search: ").append(e.line()), true);
      if (!std::cerr.good()) stderrFailed_ = true;
    } else {
      std::cout << e.text << listEnd_;
    }
  } else {
    if (e.isError)
      errorLines_.push_back(e.line());
    else
      matchLines_.push_back(std::move(e.text));
  }
}

void Run::emitReady(bool all) {
  // The settled mark is read before the take: every entry below it was saved before
  // it was read, so the take holds them all. (Read after, an entry saved in between
  // would come out after later ones.)
  const std::uint64_t settled = all ? Results::kNoPosition : pipeline_.walk().settledBelow();
  std::vector<Entry> batch = inbox_.take();
  took_ = !batch.empty();
  order_.add(std::move(batch));
  std::vector<Entry> ready = all ? order_.rest() : order_.ready(settled);
  if (ready.empty() || written_ != Written::ok) return;
  const bool visible = streaming() && progress_ && progress_->shown();
  // The progress line leaves room for the lines that share its terminal.
  if (visible && (sharesTerminal_ || s_.listOnly())) progress_->erase();
  for (Entry& e : ready) emit(e);
  if (streaming()) {
    written_ = out_.flush();
    if (written_ == Written::readerGone) stop(StopReason::readerGone);
    if (written_ == Written::failed) stop(StopReason::none);
  }
  if (visible && written_ == Written::ok) progress_->tick();
}

Summary::Counts Run::counts(bool joined) {
  Conveyor& walk = pipeline_.walk();
  SeekerSwarm& searchers = pipeline_.searchers();
  Summary::Counts c;
  // Closed first, so that the files found are read after every take that counted:
  // a stop leaves each found file searched, cut short (in hand or never taken), or
  // skipped as one that cannot be opened or read, whichever threads are still running.
  const SeekerSwarm::Totals t = searchers.closeTotals();
  c.found = walk.queuedCount();
  // Each directory's count is added as the walk leaves it: whole once the walk ended.
  c.ruledOut = pipeline_.ruledOut();
  c.searched = t.searched;
  c.bytesRead = t.bytesRead;
  c.cutShort = t.cutShort + (c.found > t.taken ? c.found - t.taken : 0);
  c.matching = matching_;
  c.errors = errors_;
  c.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start_).count();
  c.stoppedBy = reason_;
  c.complete =
      joined && reason_ == StopReason::none && !walk.walkFailed() && !searchers.outOfMemory();
  return c;
}

int Run::finish(bool joined) {
  Conveyor& walk = pipeline_.walk();
  SeekerSwarm& searchers = pipeline_.searchers();
  if (progress_) progress_->erase();
  dieIfSignalled();
  emitReady(true);
  // The limit holds the output back even when the search ended before it noticed.
  if (order_.limitReached() && reason_ == StopReason::none) reason_ = StopReason::maxFiles;
  // Out of memory, the thread that stopped the search may have had no memory for its
  // entry: the output says why it is incomplete all the same, once.
  if ((searchers.outOfMemory() || walk.walkOutOfMemory()) && !saidWhyStopped_ &&
      !order_.limitReached()) {
    Entry e = StopNote::outOfMemory();
    emit(e);
  }
  if (written_ == Written::readerGone) return 0;
  if (!streaming()) {
    showTitle("Matching Files", '=', 20);
    printStringVector(matchLines_);
    showNewline(1);
    showTitle("Errors", '=', 20);
    printStringVector(errorLines_);
    showNewline(1);
  }
  const Summary::Counts c = counts(joined);
  if (s_.json()) std::cout << Json::summaryLine(c);
  if (written_ == Written::ok) written_ = out_.flush();
  dieIfSignalled();
  if (written_ == Written::readerGone) return 0;
  if (s_.stats()) showErr(Summary::statsLine(c), true);
  int status = Streams::statusOf(written_);
  if (s_.listOnly() && (stderrFailed_ || !std::cerr.good())) status = 1;
  // The output holds what was found, and the entry that says the search stopped
  // early: it is incomplete.
  if (walk.walkFailed() || searchers.outOfMemory()) status = 1;
  if (reason_ == StopReason::timeout) {
    showErr(std::string("search: stopped after ")
                .append(s_.timeoutText())
                .append(" s, the results are partial"),
            true);
    if (status == 0) status = 3;
  }
  return status;
}

int Run::execute() {
  try {
    return executeSearch();
  } catch (const std::bad_alloc&) {
    // The main thread itself ran out of memory: the search stops (the destructor
    // waits for it), and the output says why, once.
    pipeline_.requestStop();
    if (!saidWhyStopped_) Streams::tellOutOfMemory();
    return 1;
  }
}

void Run::showProgress() {
  // Only for a person watching: never when standard error is a file or a pipe.
  if (s_.noProgress() || ::isatty(STDERR_FILENO) != 1) return;
  sharesTerminal_ = outputSharesTerminal();
  progress_.emplace(
      [this] {
        return Progress::Counts{pipeline_.walk().queuedCount(), pipeline_.walk().handedOutCount(),
                                inbox_.matchCount()};
      },
      [] { return Clock::now(); }, terminalWidth,
      [](const std::string& text) { showErr(text, false); },
      Progress::styleFor(std::getenv("TERM")));
}

bool Run::waitAndWrite() {
  using std::chrono::milliseconds;
  SeekerSwarm& searchers = pipeline_.searchers();
  Conveyor& walk = pipeline_.walk();
  const bool hasBudget = s_.timeout().count() > 0;
  const Clock::time_point deadline =
      hasBudget ? start_ + std::chrono::duration_cast<Clock::duration>(s_.timeout())
                : Clock::time_point::max();
  // Set once the search was stopped: past it, threads that have not ended are stuck.
  Clock::time_point giveUp = Clock::time_point::max();
  const bool looksOften = streaming() || (s_.ordered() && s_.maxFiles() != 0);
  milliseconds slice = looksOften ? milliseconds(1) : milliseconds(50);
  bool firstCame = false;
  Clock::time_point nextTick = start_;
  for (;;) {
    const Clock::time_point now = Clock::now();
    milliseconds wait = slice;
    const Clock::time_point until = std::min(deadline, giveUp);
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<milliseconds>(until - now);
      wait = std::max(milliseconds(0), std::min(wait, left));
    }
    const bool finished = searchers.finishedWithin(wait) && walk.finishedWithin(milliseconds(0));
    dieIfSignalled();
    if (finished) return true;
    if (looksOften) {
      emitReady(false);
      // Until the first entry came, every millisecond: the first result is what a
      // reader waits for (`| head -1`, an editor's first hit).
      if (took_) firstCame = true;
      slice = took_ || !firstCame ? milliseconds(1) : std::min(slice * 2, milliseconds(8));
    }
    if (order_.limitReached() || pipeline_.limitHit()) stop(StopReason::maxFiles);
    if (reason_ == StopReason::none && out_.buffer().readerGoneNow()) {
      written_ = Written::readerGone;
      stop(StopReason::readerGone);
    }
    const Clock::time_point after = Clock::now();
    if (reason_ == StopReason::none && after >= deadline) stop(StopReason::timeout);
    if (reason_ != StopReason::none && giveUp == Clock::time_point::max())
      giveUp = after + kStopGrace;
    if (after >= giveUp) return false;
    if (progress_ && after >= nextTick) {
      progress_->tick();
      nextTick = after + milliseconds(250);
    }
  }
}

int Run::executeSearch() {
  if (!pipeline_.start()) return 1;
  showProgress();
  const bool joined = waitAndWrite();
  if (joined) pipeline_.join();
  const int status = finish(joined);
  if (!joined) {
    // Threads stuck in a system call cannot be joined or destroyed: leave them.
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}
