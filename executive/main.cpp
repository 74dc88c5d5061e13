// The search program: finds the files under a directory whose names match the
// patterns, searches them with a pool of threads while they are being found, and
// prints the matching files and the errors met.

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "conveyor/Conveyor.h"
#include "executive/CmdParser.h"
#include "seekerswarm/SeekerSwarm.h"
#include "utility/Utility.h"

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

// Whether everything written to standard output so far reached it.
bool outputWritten() {
  std::cout.flush();
  if (std::cout.good()) return true;
  showErr("search: cannot write the report to standard output", true);
  return false;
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
  try {
    CmdParser cmd(argc, argv);
    if (cmd.helpRequested()) {
      usage();
      return outputWritten() ? 0 : 1;
    }
    path = cmd.getPath();
    patterns = cmd.getPatterns();
    recursive = cmd.recursive();
    toSearch = cmd.getToSearch();
    threadNum = cmd.getThreadNum();
  } catch (const std::exception& e) {
    showErr(e.what(), true);
    usage();
    exit(1);
  }

  int status = 0;
  Conveyor* repo = nullptr;
  SeekerSwarm* search = nullptr;
  FileResultRepo* result = nullptr;
  FileResultRepo* error = nullptr;
  try {
    repo = createConveyor();
    repo->initialize(std::move(path), std::move(patterns), recursive, Sifter::bfs);
    // Directories the walk cannot list for want of descriptors or through an I/O
    // error are reported beside the files the searchers could not read.
    error = createFileResultRepo();
    repo->setErrorOut(error).startBuild();

    search = createSeekerSwarm();
    result = createFileResultRepo();
    search->initialize(toSearch, repo, result, threadNum);
    search->setErrorOut(error);
    try {
      search->startSearch();
    } catch (const std::exception& e) {
      showErr(std::string("search: ") + e.what(), true);
      status = 1;
    }
    search->waitForFinish();

    if (status == 0) {
      std::vector<std::string> matchFile = result->getFileList();
      std::vector<std::string> errorFile = error->getFileList();
      showTitle("Matching Files", '=', 20);
      printStringVector(matchFile);
      showNewline(1);
      showTitle("Errors", '=', 20);
      printStringVector(errorFile);
      showNewline(1);
      if (!outputWritten()) status = 1;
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
  return status;
}
