// The search program: finds the files under a directory whose names match the
// patterns, searches them with a pool of threads while they are being found, and
// prints the matching files and the errors met: as a report at the end, or, with -l
// and --json, each as soon as it is known. Here the command line is read and told
// apart (a request, a command on the index stores, a search); a search is a Run.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "executive/CmdParser.h"
#include "executive/IndexUse.h"
#include "executive/Run.h"
#include "executive/Signals.h"
#include "executive/Streams.h"
#include "utility/Utility.h"

#ifndef SWARM_VERSION
#error "SWARM_VERSION (the project version) must be defined by the build"
#endif

using namespace MyUtil;
using Streams::statusOf;
using Streams::tellOutOfMemory;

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

// The program after its signals are set up: the exit status.
int searchMain(int argc, char** argv, Signals::Watch& signals,
               std::chrono::steady_clock::time_point start) {
  Streams::Stdout out;

  // The settings of the whole run: read by the search's parts, never copied.
  CmdParser cmd;
  try {
    cmd = CmdParser(argc, argv);
    if (cmd.helpRequested()) {
      usage();
      return statusOf(out.flush());
    }
    if (cmd.versionRequested()) {
      showMsg(std::string("search ") + SWARM_VERSION, true);
      return statusOf(out.flush());
    }
    if (cmd.indexInfoRequested() || cmd.indexDropRequested()) return indexCommand(cmd, out);
  } catch (const std::bad_alloc&) {
    // Not a fault of the command line: no usage text.
    tellOutOfMemory();
    return 1;
  } catch (const std::exception& e) {
    showErr(e.what(), true);
    usage();
    out.flush();
    return 1;
  }

  try {
    bool stopped = false;
    int status = 0;
    {
      Run run(cmd, out, signals, start);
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
    } catch (const std::bad_alloc&) { tellOutOfMemory(); }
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
