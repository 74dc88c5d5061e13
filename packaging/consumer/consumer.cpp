// Uses the installed SwarmSearch libraries the way another project would: builds a
// small tree in a fresh temporary directory, finds its *.txt files with a Conveyor
// and searches them for a text with a SeekerSwarm, both made by the factories, and
// compares the matches with the files it wrote the text into. Prints what it found;
// exits 0 when the matches are exactly the expected ones, 1 otherwise.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "conveyor/Conveyor.h"
#include "seekerswarm/SeekerSwarm.h"

namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/swarmsearch-consumer-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::cerr << "consumer: cannot make a temporary directory\n";
    return 1;
  }
  const std::string root = std::string(tmpl) + "/";
  std::filesystem::create_directories(root + "sub/deeper");
  writeFile(root + "top.txt", "first line\nthe needle is here\n");
  writeFile(root + "UPPER.TXT", "needle");                           // extension case ignored
  writeFile(root + "plain.txt", "nothing to see\nneedl\ne\n");       // split across lines
  writeFile(root + "other.md", "needle in a file of another type\n");
  writeFile(root + "sub/deeper/low.txt", "a\nb\nc needle d\n");
  writeFile(root + "sub/empty.txt", "");
  const std::vector<std::string> expected = {root + "UPPER.TXT", root + "sub/deeper/low.txt",
                                             root + "top.txt"};

  Conveyor* conveyor = createConveyor();
  conveyor->initialize(std::string(root), {"*.txt"}, true, Sifter::bfs);
  conveyor->startBuild();

  FileResultRepo* result = createFileResultRepo();
  FileResultRepo* errors = createFileResultRepo();
  SeekerSwarm* swarm = createSeekerSwarm();
  std::string text = "needle";
  swarm->initialize(text, conveyor, result, 4);
  swarm->setErrorOut(errors).startSearch();
  swarm->waitForFinish();

  std::vector<std::string> found = result->getFileList();
  std::vector<std::string> errorList = errors->getFileList();
  delete conveyor;
  delete swarm;
  delete result;
  delete errors;

  // Several threads record matches in no fixed order.
  std::sort(found.begin(), found.end());
  for (const std::string& f : found) std::cout << "match: " << f.substr(root.size()) << "\n";
  for (const std::string& e : errorList) std::cout << "error: " << e << "\n";

  std::filesystem::remove_all(tmpl);
  if (found != expected || !errorList.empty()) {
    std::cout << "consumer: FAILED, expected " << expected.size() << " matches and no errors\n";
    return 1;
  }
  std::cout << "consumer: OK, " << found.size() << " matching files\n";
  return 0;
}
