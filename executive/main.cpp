// The search program: finds the files under a directory whose names match the
// patterns, searches them with a pool of threads while they are being found, and
// prints the matching files and the errors met: as a report at the end, or, with -l
// and --json, each as soon as it is known. Only the main thread writes; the walk and
// the searchers save into an inbox that it empties while it waits for them.

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conveyor/Conveyor.h"
#include "executive/CmdParser.h"
#include "executive/Json.h"
#include "executive/Output.h"
#include "executive/Progress.h"
#include "executive/Results.h"
#include "executive/Signals.h"
#include "executive/Summary.h"
#include "filesystem/Error.h"
#include "index/Index.h"
#include "seekerswarm/SeekerSwarm.h"
#include "utility/Utility.h"

#ifndef SWARM_VERSION
#error "SWARM_VERSION (the project version) must be defined by the build"
#endif

using namespace MyUtil;

void usage() {
  showMsg("Usage:", true);
  showMsg("search <-d directory> <-p patterns...> [-r] <-s text> [-t thread_num]", true);
  showMsg("-d: specify the directory to search", true);
  showMsg("-p: specify the patterns to search, multiple patterns divided by space", true);
  showMsg("-r: optional, search recursively", true);
  showMsg("-s: specify the text content to search", true);
  showMsg("-t: specify thread number for searching, if not provided, single-thread is used", true);
}

// Prints the parsed command; takes the path, the patterns and the text over from
// the parser.
void showCmd(CmdParser& p) {
  std::string path = p.getPath();
  std::vector<std::string> patterns = p.getPatterns();
  std::string toSearch = p.getToSearch();
  bool recursive = p.recursive();
  showMsg("path: " + path, true);
  for (const std::string& pattern : patterns) showMsg("pattern: " + pattern, true);
  showMsg(std::string("recursive:") + (recursive ? "true" : "false"), true);
  showMsg("to search:" + toSearch, true);
  showMsg("thread: " + std::to_string(p.getThreadNum()), true);
}

namespace {

using Results::Entry;
using Summary::StopReason;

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

// What happened to what was written to standard output so far.
enum class Written { ok, readerGone, failed };

// Flushes standard output. A failure other than a reader that went away is told
// once on standard error, with the system's text of the failed write.
Written flushOutput(Output::FdBuffer& out) {
  std::cout.flush();
  if (std::cout.good()) return Written::ok;
  if (out.readerGone()) return Written::readerGone;
  static bool told = false;
  if (!told) {
    std::string line("search: cannot write the report to standard output");
    if (out.error() != 0) line.append(": ").append(FileSystem::errorText(out.error()));
    showErr(line, true);
  }
  told = true;
  return Written::failed;
}

// The exit status of a search that printed what `written` says, when nothing else
// failed: a reader that went away had what it wanted.
int statusOf(Written written) { return written == Written::failed ? 1 : 0; }

// The parsed command line.
struct Settings {
  std::string path;
  std::vector<std::string> patterns;
  bool recursive = false;
  std::string toSearch;
  int threadNum = 1;
  bool listOnly = false;
  bool ordered = false;
  bool ignoreCase = false;
  bool oneFileSystem = false;
  bool progress = false;
  char listEnd = '\n';
  std::uint64_t maxFiles = 0;
  std::chrono::nanoseconds timeout{0};
  std::string timeoutText;
  bool stats = false;
  bool json = false;
  int ioDepth = CmdParser::kDefaultIoDepth;
  bool useIndex = false;  // --index
  std::string indexDir;   // --index-dir; empty for the default
};

// How long a stopped search is given to end before the program writes what it has
// and exits without waiting for threads stuck in a system call. Half of the 100 ms a
// budget may be overrun by: the exit itself waits for requests a network file system
// has in flight (one round trip).
constexpr std::chrono::milliseconds kStopGrace{50};

// One search, from the start of the pipeline to the exit status. The main thread's.
class Run {
 public:
  using Clock = std::chrono::steady_clock;

  Run(Settings& s, Output::FdBuffer& out, Signals::Watch& signals, Clock::time_point start)
      : s_(s), out_(out), signals_(signals), start_(start), order_(s.ordered, s.maxFiles) {}
  ~Run() {
    // After an exception the workers may still run: a swarm is destroyed joined.
    if (search_ != nullptr) {
      repo_->requestStop();
      search_->waitForFinish();
    }
    // A signal's stop already under way has returned: none reaches the Conveyor now.
    signals_.setStop(nullptr, nullptr);
    delete repo_;
    delete search_;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  int execute();
  // Whether the search was stopped before its end (a limit, a budget, a reader gone).
  bool stopped() const { return stopRequested_ || limitHit_.load(std::memory_order_acquire); }

 private:
  // execute() but for running out of memory.
  int executeSearch();
  bool streaming() const { return s_.listOnly || s_.json; }
  // Stops the search for `why`, unless it was stopped already.
  void stop(StopReason why);
  // Takes what was saved and writes what may go out now: in walk order, what lies
  // below the settled positions; at the end of the search (`all`), everything.
  void emitReady(bool all);
  void emit(Entry& e);
  // Whether the watch took a signal; then cleans up and dies by it.
  void dieIfSignalled();
  // Writes the end of the output (the report, the summary, the timeout line) and
  // gives the exit status.
  int finish(bool joined);
  // The summary's figures; closes the searchers' counts. Once.
  Summary::Counts counts(bool joined);

  Settings& s_;
  Output::FdBuffer& out_;
  Signals::Watch& signals_;
  const Clock::time_point start_;
  Results::Inbox inbox_;
  Results::Order order_;
  // With --index: the tree's store, or none (a plain search) when it cannot be used.
  // Outlives the swarm and the Conveyor, whose threads use its filter and recorder.
  std::unique_ptr<swarmindex::Index> index_;
  Conveyor* repo_ = nullptr;
  SeekerSwarm* search_ = nullptr;
  std::optional<Progress::Line> progress_;
  bool sharesTerminal_ = false;
  StopReason reason_ = StopReason::none;
  bool stopRequested_ = false;  // stop() was called
  std::atomic<bool> limitHit_{false};
  Written written_ = Written::ok;
  bool stderrFailed_ = false;
  std::uint64_t matching_ = 0;
  std::uint64_t errors_ = 0;
  bool saidWhyStopped_ = false;  // an entry said the walk or the search stopped
  bool took_ = false;            // whether the latest take found anything
  // The report's sections, kept for the end when nothing streams.
  std::vector<std::string> matchLines_;
  std::vector<std::string> errorLines_;
};

void Run::stop(StopReason why) {
  if (reason_ != StopReason::none) return;
  reason_ = why;
  stopRequested_ = true;
  repo_->requestStop();
}

void Run::dieIfSignalled() {
  const int sig = signals_.caught();
  if (sig == 0) return;
  if (progress_) progress_->erase();
  out_.discard();
  Signals::Watch::dieBy(sig);
}

void Run::emit(Entry& e) {
  if (e.isError) {
    ++errors_;
    if (e.kind == Report::Kind::walkStopped || e.kind == Report::Kind::searchStopped)
      saidWhyStopped_ = true;
  } else {
    ++matching_;
  }
  if (s_.json) {
    std::cout << (e.isError ? Json::errorLine(e.text, e.path, e.hasPath) : Json::matchLine(e.text));
  } else if (s_.listOnly) {
    if (e.isError) {
      // Appended piece by piece: GCC 12 at -O3 misreads `"..." + std::string` (-Wrestrict).
      showErr(std::string("search: ").append(e.line()), true);
      if (!std::cerr.good()) stderrFailed_ = true;
    } else {
      std::cout << e.text << s_.listEnd;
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
  const std::uint64_t settled = all ? Results::kNoPosition : repo_->settledBelow();
  std::vector<Entry> batch = inbox_.take();
  took_ = !batch.empty();
  order_.add(std::move(batch));
  std::vector<Entry> ready = all ? order_.rest() : order_.ready(settled);
  if (ready.empty() || written_ != Written::ok) return;
  const bool visible = streaming() && progress_ && progress_->shown();
  // The progress line leaves room for the lines that share its terminal.
  if (visible && (sharesTerminal_ || s_.listOnly)) progress_->erase();
  for (Entry& e : ready) emit(e);
  if (streaming()) {
    written_ = flushOutput(out_);
    if (written_ == Written::readerGone) stop(StopReason::readerGone);
    if (written_ == Written::failed) stop(StopReason::none);
  }
  if (visible && written_ == Written::ok) progress_->tick();
}

Summary::Counts Run::counts(bool joined) {
  Summary::Counts c;
  // Closed first, so that the files found are read after every take that counted:
  // a stop leaves each found file searched, cut short (in hand or never taken), or
  // skipped as one that cannot be opened or read, whichever threads are still running.
  const SeekerSwarm::Totals t = search_->closeTotals();
  c.found = repo_->queuedCount();
  // Each directory's count is added as the walk leaves it: whole once the walk ended.
  if (s_.useIndex) c.ruledOut = index_ ? index_->ruledOutCount() : 0;
  c.searched = t.searched;
  c.bytesRead = t.bytesRead;
  c.cutShort = t.cutShort + (c.found > t.taken ? c.found - t.taken : 0);
  c.matching = matching_;
  c.errors = errors_;
  c.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start_).count();
  c.stoppedBy = reason_;
  c.complete = joined && reason_ == StopReason::none && !repo_->walkFailed() &&
               !search_->outOfMemory();
  return c;
}

int Run::finish(bool joined) {
  if (progress_) progress_->erase();
  dieIfSignalled();
  emitReady(true);
  // The limit holds the output back even when the search ended before it noticed.
  if (order_.limitReached() && reason_ == StopReason::none) reason_ = StopReason::maxFiles;
  // Out of memory, the thread that stopped the search may have had no memory for its
  // entry: the output says why it is incomplete all the same, once.
  if ((search_->outOfMemory() || repo_->walkOutOfMemory()) && !saidWhyStopped_ &&
      !order_.limitReached()) {
    Entry e;
    e.kind = Report::Kind::searchStopped;
    e.isError = true;
    e.text = std::string("the search stopped: ").append(FileSystem::errorText(ENOMEM));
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
  if (s_.json) std::cout << Json::summaryLine(c);
  if (written_ == Written::ok) written_ = flushOutput(out_);
  dieIfSignalled();
  if (written_ == Written::readerGone) return 0;
  if (s_.stats) showErr(Summary::statsLine(c), true);
  int status = statusOf(written_);
  if (s_.listOnly && (stderrFailed_ || !std::cerr.good())) status = 1;
  // The output holds what was found, and the entry that says the search stopped
  // early: it is incomplete.
  if (repo_->walkFailed() || search_->outOfMemory()) status = 1;
  if (reason_ == StopReason::timeout) {
    showErr(std::string("search: stopped after ")
                .append(s_.timeoutText)
                .append(" s, the results are partial"),
            true);
    if (status == 0) status = 3;
  }
  return status;
}

// One line on standard error that says the search stopped for want of memory,
// written without allocating.
void tellOutOfMemory() {
  const char* const parts[] = {"search: the search stopped: ", std::strerror(ENOMEM), "\n"};
  for (const char* part : parts)
    if (Output::writeAll(STDERR_FILENO, part, std::strlen(part)) != 0) return;
}

int Run::execute() {
  try {
    return executeSearch();
  } catch (const std::bad_alloc&) {
    // The main thread itself ran out of memory: the search stops (the destructor
    // waits for it), and the output says why, once.
    if (repo_ != nullptr) repo_->requestStop();
    if (!saidWhyStopped_) tellOutOfMemory();
    return 1;
  }
}

int Run::executeSearch() {
  if (s_.useIndex) {
    std::string why;
    index_ = swarmindex::Index::open({s_.path, s_.toSearch, s_.indexDir, {}}, why);
    if (!index_) showErr(std::string("search: the index is not used: ").append(why), true);
  }
  repo_ = createConveyor();
  if (index_) {
    repo_->setFileFilter(index_->filter());
    std::uint64_t device = 0, inode = 0;
    index_->storeFolder(device, inode);
    repo_->setSkippedDirectory(device, inode);
  }
  repo_->initialize(std::move(s_.path), std::move(s_.patterns), s_.recursive, Sifter::bfs);
  repo_->setOneFileSystem(s_.oneFileSystem);
  repo_->setIoDepth(s_.ioDepth);
  // A limit in the order saved is met by the thread that saves the last match.
  if (s_.maxFiles != 0 && !s_.ordered) {
    inbox_.onMatchCount(s_.maxFiles, [this] {
      limitHit_.store(true, std::memory_order_release);
      repo_->requestStop();
    });
  }
  // Directories the walk cannot list for want of descriptors or through an I/O
  // error are reported beside the files the searchers could not read.
  repo_->setErrorOut(&inbox_.errors()).startBuild();
  // Once built: the stop reaches the open-ahead pool that startBuild creates.
  signals_.setStop([](void* repo) { static_cast<Conveyor*>(repo)->requestStop(); }, repo_);

  search_ = createSeekerSwarm();
  search_->initialize(s_.toSearch, repo_, &inbox_.matches(), s_.threadNum);
  search_->setErrorOut(&inbox_.errors());
  search_->setIgnoreCase(s_.ignoreCase);
  if (index_) search_->setRecorder(index_->recorder());
  try {
    search_->startSearch();
  } catch (const std::bad_alloc&) {
    throw;  // said as running out of memory, once the started workers have ended
  } catch (const std::exception& e) {
    showErr(std::string("search: ") + e.what(), true);
    // The workers that did start have nothing to report to: end them now.
    repo_->requestStop();
    search_->waitForFinish();
    repo_->waitForFinish();
    return 1;
  }
  if (s_.progress) {
    sharesTerminal_ = outputSharesTerminal();
    progress_.emplace(
        [this] {
          return Progress::Counts{repo_->queuedCount(), repo_->handedOutCount(),
                                  inbox_.matchCount()};
        },
        [] { return Clock::now(); }, terminalWidth,
        [](const std::string& text) { showErr(text, false); },
        Progress::styleFor(std::getenv("TERM")));
  }

  using std::chrono::milliseconds;
  const bool hasBudget = s_.timeout.count() > 0;
  const Clock::time_point deadline =
      hasBudget ? start_ + std::chrono::duration_cast<Clock::duration>(s_.timeout)
                : Clock::time_point::max();
  // Set once the search was stopped: past it, threads that have not ended are stuck.
  Clock::time_point giveUp = Clock::time_point::max();
  // Between looks, streaming waits 1 ms after something came and up to 8 ms while
  // nothing comes; otherwise a look every 50 ms sees a signal or a reader gone.
  const bool looksOften = streaming() || (s_.ordered && s_.maxFiles != 0);
  milliseconds slice = looksOften ? milliseconds(1) : milliseconds(50);
  bool firstCame = false;
  Clock::time_point nextTick = start_;
  bool joined = true;
  for (;;) {
    const Clock::time_point now = Clock::now();
    milliseconds wait = slice;
    const Clock::time_point until = std::min(deadline, giveUp);
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<milliseconds>(until - now);
      wait = std::max(milliseconds(0), std::min(wait, left));
    }
    const bool finished = search_->finishedWithin(wait) && repo_->finishedWithin(milliseconds(0));
    dieIfSignalled();
    if (finished) break;
    if (looksOften) {
      emitReady(false);
      // Until the first entry came, every millisecond: the first result is what a
      // reader waits for (`| head -1`, an editor's first hit).
      if (took_) firstCame = true;
      slice = took_ || !firstCame ? milliseconds(1) : std::min(slice * 2, milliseconds(8));
    }
    if (order_.limitReached() || limitHit_.load(std::memory_order_acquire)) stop(StopReason::maxFiles);
    if (reason_ == StopReason::none && out_.readerGoneNow()) {
      written_ = Written::readerGone;
      stop(StopReason::readerGone);
    }
    const Clock::time_point after = Clock::now();
    if (reason_ == StopReason::none && after >= deadline) stop(StopReason::timeout);
    if (reason_ != StopReason::none && giveUp == Clock::time_point::max())
      giveUp = after + kStopGrace;
    if (after >= giveUp) {
      joined = false;
      break;
    }
    if (progress_ && after >= nextTick) {
      progress_->tick();
      nextTick = after + milliseconds(250);
    }
  }
  if (joined) {
    search_->waitForFinish();
    repo_->waitForFinish();
    // Every recorder session has ended with its searcher: what is settled is written.
    // (Not joined, the stuck threads' sessions live on: nothing is written.)
    if (index_) {
      const std::string why = index_->finish();
      if (!why.empty()) showErr(std::string("search: ").append(why), true);
    }
  }
  const int status = finish(joined);
  if (!joined) {
    // Threads stuck in a system call cannot be joined or destroyed: leave them.
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

// --index-info and --index-drop: the exit status of a command on the stores.
int indexCommand(CmdParser& cmd, Output::FdBuffer& out) {
  std::string why;
  const bool ok = cmd.indexInfoRequested()
                      ? swarmindex::describeStores(cmd.indexDir(), std::cout, why)
                      : swarmindex::dropStore(cmd.getPath(), cmd.indexDir(), why);
  if (!ok) showErr(std::string("search: ").append(why), true);
  const Written written = flushOutput(out);
  return ok ? statusOf(written) : 1;
}

// Puts the writer under std::cout for as long as it lives.
class StdoutWriter {
 public:
  explicit StdoutWriter(Output::FdBuffer& buffer) : old_(std::cout.rdbuf(&buffer)) {}
  ~StdoutWriter() {
    std::cout.flush();
    std::cout.rdbuf(old_);
  }
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

 private:
  std::streambuf* old_;
};

}  // namespace

namespace {

// The program after its signals are set up: the exit status.
int searchMain(int argc, char** argv, Signals::Watch& signals,
               std::chrono::steady_clock::time_point start) {
  Output::FdBuffer stdoutBuffer(STDOUT_FILENO);
  StdoutWriter writer(stdoutBuffer);

  Settings s;
  try {
    CmdParser cmd(argc, argv);
    if (cmd.helpRequested()) {
      usage();
      return statusOf(flushOutput(stdoutBuffer));
    }
    if (cmd.versionRequested()) {
      showMsg(std::string("search ") + SWARM_VERSION, true);
      return statusOf(flushOutput(stdoutBuffer));
    }
    if (cmd.indexInfoRequested() || cmd.indexDropRequested()) return indexCommand(cmd, stdoutBuffer);
    s.useIndex = cmd.index();
    s.indexDir = cmd.indexDir();
    s.path = cmd.getPath();
    s.patterns = cmd.getPatterns();
    s.recursive = cmd.recursive();
    s.toSearch = cmd.getToSearch();
    s.threadNum = cmd.getThreadNum();
    s.listOnly = cmd.listOnly();
    s.ordered = cmd.ordered();
    s.ignoreCase = cmd.ignoreCase();
    s.oneFileSystem = cmd.oneFileSystem();
    // Only for a person watching: never when standard error is a file or a pipe.
    s.progress = !cmd.noProgress() && ::isatty(STDERR_FILENO) == 1;
    if (cmd.nulTerminated()) s.listEnd = '\0';
    s.maxFiles = cmd.maxFiles();
    s.timeout = cmd.timeout();
    s.timeoutText = cmd.timeoutText();
    s.stats = cmd.stats();
    s.json = cmd.json();
    s.ioDepth = cmd.ioDepth();
  } catch (const std::bad_alloc&) {
    // Not a fault of the command line: no usage text.
    tellOutOfMemory();
    return 1;
  } catch (const std::exception& e) {
    showErr(e.what(), true);
    usage();
    flushOutput(stdoutBuffer);
    return 1;
  }

  try {
    bool stopped = false;
    int status = 0;
    {
      Run run(s, stdoutBuffer, signals, start);
      status = run.execute();
      stopped = run.stopped();
    }
    // A stopped search may leave helpers finishing a request they had in flight
    // (detached, on a slow file system): they must not meet the static objects being
    // destroyed, so the process ends without destroying them.
    if (stopped) {
      std::cout.flush();
      std::cerr.flush();
      std::_Exit(status);
    }
    return status;
  } catch (const std::bad_alloc&) {
    tellOutOfMemory();
    return 1;
  } catch (const std::exception& e) {
    try {
      showErr(std::string("search: ").append(e.what()), true);
    } catch (const std::bad_alloc&) {
      tellOutOfMemory();
    }
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  // A closed pipe reader then shows as a failed write instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts: SIGINT and SIGTERM are taken by the watch alone.
  Signals::Watch& signals = Signals::Watch::start();
  int status = 1;
  try {
    status = searchMain(argc, argv, signals, start);
  } catch (const std::bad_alloc&) {
    // No memory for the output's own buffer: nothing else has started.
    tellOutOfMemory();
  }
  // The watch's thread ends before the process does: none is left running at exit.
  signals.finish();
  return status;
}
