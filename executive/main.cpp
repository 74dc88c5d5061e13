// The search program: finds the files under a directory whose names match the
// patterns, searches them with a pool of threads while they are being found, and
// prints the matching files and the errors met.

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conveyor/Conveyor.h"
#include "filesystem/Error.h"
#include "executive/CmdParser.h"
#include "executive/Progress.h"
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

// The -l output: every path followed by `end` (a newline, or NUL with -0), written
// unflushed like the report's lists.
void printPathList(const std::vector<std::string>& paths, char end) {
  std::string line;
  for (const std::string& p : paths) {
    line.assign(p).push_back(end);
    showMsg(line, false);
  }
}

// The -l form of the Errors section: one "search: <entry>" line per entry on
// standard error, in the section's order.
void printErrorLines(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) showErr("search: " + e, true);
}

// The columns of the terminal on standard error; 0 when it does not say.
size_t terminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Waits for the swarm's workers while showing the progress line on standard error,
// then erases it. `matching` counts the files found so far.
void waitShowingProgress(SeekerSwarm& search, const Conveyor& repo,
                         const std::function<std::uint64_t()>& matching) {
  Progress::Line line(
      [&] {
        return Progress::Counts{repo.queuedCount(), repo.handedOutCount(), matching()};
      },
      [] { return std::chrono::steady_clock::now(); }, terminalWidth,
      [](const std::string& text) { showErr(text, false); },
      Progress::styleFor(std::getenv("TERM")));
  while (!search.finishedWithin(std::chrono::milliseconds(250))) line.tick();
  line.erase();
}

// Whether everything written to standard output so far reached it.
bool outputWritten() {
  std::cout.flush();
  if (std::cout.good()) return true;
  showErr("search: cannot write the report to standard output", true);
  return false;
}

// --index-info and --index-drop: the exit status of a command on the stores.
int indexCommand(CmdParser& cmd) {
  std::string why;
  const bool ok = cmd.indexInfoRequested()
                      ? swarmindex::describeStores(cmd.indexDir(), std::cout, why)
                      : swarmindex::dropStore(cmd.getPath(), cmd.indexDir(), why);
  if (!ok) showErr("search: " + why, true);
  return outputWritten() && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe reader then shows as a failed write instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);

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
  bool useIndex = false;
  std::string indexDir;
  try {
    CmdParser cmd(argc, argv);
    if (cmd.helpRequested()) {
      usage();
      return outputWritten() ? 0 : 1;
    }
    if (cmd.versionRequested()) {
      showMsg(std::string("search ") + SWARM_VERSION, true);
      return outputWritten() ? 0 : 1;
    }
    if (cmd.indexInfoRequested() || cmd.indexDropRequested()) return indexCommand(cmd);
    useIndex = cmd.index();
    indexDir = cmd.indexDir();
    path = cmd.getPath();
    patterns = cmd.getPatterns();
    recursive = cmd.recursive();
    toSearch = cmd.getToSearch();
    threadNum = cmd.getThreadNum();
    listOnly = cmd.listOnly();
    ordered = cmd.ordered();
    ignoreCase = cmd.ignoreCase();
    oneFileSystem = cmd.oneFileSystem();
    // Only for a person watching: never when standard error is a file or a pipe.
    progress = !cmd.noProgress() && ::isatty(STDERR_FILENO) == 1;
    if (cmd.nulTerminated()) listEnd = '\0';
  } catch (const std::exception& e) {
    showErr(e.what(), true);
    usage();
    exit(1);
  }

  int status = 0;
  Conveyor* repo = nullptr;
  SeekerSwarm* search = nullptr;
  // Without --ordered the sinks keep the order saved; with it, walk order.
  FileResultRepo* result = nullptr;
  FileResultRepo* error = nullptr;
  OrderedResultRepo* orderedResult = nullptr;
  OrderedResultRepo* orderedError = nullptr;
  // With --index: the tree's store, or none (a plain search) when it cannot be used.
  std::unique_ptr<swarmindex::Index> index;
  if (useIndex) {
    std::string why;
    index = swarmindex::Index::open({path, toSearch, indexDir, {}}, why);
    if (!index) showErr("search: the index is not used: " + why, true);
  }
  try {
    repo = createConveyor();
    if (index) repo->setFileFilter(index->filter());
    repo->initialize(std::move(path), std::move(patterns), recursive, Sifter::bfs);
    repo->setOneFileSystem(oneFileSystem);
    ISave* resultSink = nullptr;
    ISave* errorSink = nullptr;
    if (ordered) {
      resultSink = orderedResult = createOrderedResultRepo();
      errorSink = orderedError = createOrderedResultRepo();
    } else {
      resultSink = result = createFileResultRepo();
      errorSink = error = createFileResultRepo();
    }
    // Directories the walk cannot list for want of descriptors or through an I/O
    // error are reported beside the files the searchers could not read.
    repo->setErrorOut(errorSink).startBuild();

    search = createSeekerSwarm();
    search->initialize(toSearch, repo, resultSink, threadNum);
    search->setErrorOut(errorSink);
    search->setIgnoreCase(ignoreCase);
    if (index) search->setRecorder(index->recorder());
    try {
      search->startSearch();
    } catch (const std::exception& e) {
      showErr(std::string("search: ") + e.what(), true);
      status = 1;
      // The workers that did start have nothing to report to: end them now.
      search->requestStop();
    }
    if (progress && status == 0) {
      waitShowingProgress(*search, *repo, [&]() -> std::uint64_t {
        return ordered ? orderedResult->savedCount() : result->savedCount();
      });
    }
    search->waitForFinish();
    repo->waitForFinish();
    if (index) {
      const std::string why = index->finish();
      if (!why.empty()) showErr("search: " + why, true);
    }

    if (status == 0) {
      std::vector<std::string> matchFile =
          ordered ? orderedResult->getFileList() : result->getFileList();
      std::vector<std::string> errorFile =
          ordered ? orderedError->getFileList() : error->getFileList();
      // Out of memory, the thread that stopped the search may have had no memory for
      // its entry: the report says why it is incomplete all the same, once.
      if (search->outOfMemory() || repo->walkOutOfMemory()) {
        bool said = false;
        for (const std::string& e : errorFile)
          said = said || e.rfind("the walk stopped: ", 0) == 0 ||
                 e.rfind("the search stopped: ", 0) == 0;
        if (!said) errorFile.push_back("the search stopped: " + FileSystem::errorText(ENOMEM));
      }
      if (listOnly) {
        printPathList(matchFile, listEnd);
        if (!outputWritten()) status = 1;
        printErrorLines(errorFile);
        // An error entry that did not reach standard error is a failed report.
        if (!std::cerr.good()) status = 1;
      } else {
        showTitle("Matching Files", '=', 20);
        printStringVector(matchFile);
        showNewline(1);
        showTitle("Errors", '=', 20);
        printStringVector(errorFile);
        showNewline(1);
        if (!outputWritten()) status = 1;
      }
      // The report holds what was found, and the entry that says the walk stopped
      // early: the search is incomplete.
      if (repo->walkFailed() || search->outOfMemory()) status = 1;
    }
  } catch (const std::exception& e) {
    showErr(std::string("search: ") + e.what(), true);
    status = 1;
    if (search != nullptr) search->waitForFinish();
  }

  delete repo;
  delete search;
  delete result;
  delete error;
  delete orderedResult;
  delete orderedError;
  return status;
}
