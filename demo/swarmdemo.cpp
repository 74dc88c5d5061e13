// The pipeline demo: finds the C++ sources three directories up, lists them, then
// searches the same files for "<vector>" with ten threads and prints the matches
// and the errors.

#include <string>
#include <utility>
#include <vector>

#include "conveyor/Conveyor.h"
#include "seekerswarm/SeekerSwarm.h"
#include "utility/Utility.h"

using namespace MyUtil;

void testSeekerSwarm() {
  showTitle("Seeker Swarm", '=', 20);
  // Relative, so it resolves against the working directory: what gets listed and searched depends
  // on where the demo is started from.
  std::string path = "../../../";
  std::vector<std::string> patterns{"*.h", "*.cpp"};
  std::string toSearch = "<vector>";

  Conveyor* source = createConveyor();
  // Both locals are moved from here, so neither may be read afterwards; `toSearch` stays separate
  // for the search below.
  source->initialize(std::move(path), std::move(patterns), true, Sifter::bfs);
  source->startBuild();
  showTitle("Files Found", '-', 10);
  // The wait comes before getResult(), so that the list is read after the build has ended.
  source->waitForFinish();
  std::vector<std::string> files = source->getResult();
  for (const std::string& f : files) showMsg(f, true);
  showMsg("Total: " + std::to_string(files.size()), true);
  showNewline(1);

  FileResultRepo* result = createFileResultRepo();
  FileResultRepo* error = createFileResultRepo();
  SeekerSwarm* searcher = createSeekerSwarm();
  searcher->initialize(toSearch, source, result, 10);
  // The error repository is attached before the start in the same chain, so the search has it from
  // the beginning.
  searcher->setErrorOut(error).startSearch();
  searcher->waitForFinish();

  if (searcher->allFinished()) {
    std::vector<std::string> list = result->getFileList();
    std::vector<std::string> errorList = error->getFileList();
    showTitle("Files Matches", '-', 10);
    for (const std::string& f : list) showMsg(f, true);
    showMsg("Total: " + std::to_string(list.size()), true);
    showTitle("Errors", '-', 10);
    for (const std::string& e : errorList) showMsg(e, true);
  }

  // Outside the `if`, so the four objects are released even when allFinished() is false and
  // nothing was printed.
  delete source;
  delete result;
  delete error;
  delete searcher;
}

// The exit status is 0 whatever the search finds; errors show up only in the printed list.
int main(int /*argc*/, char** /*argv*/) {
  testSeekerSwarm();
  return 0;
}
