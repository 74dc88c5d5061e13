// The built swarmdemo program end to end, run three directories below a scratch
// root so that its fixed start directory "../../../" is that root.

#include <gtest/gtest.h>
#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

const std::string kDemo = DEMO_BIN;
const std::string kUp = "../../../";

// The demo's whole output for the found paths, the matches and the error entries in
// the given orders.
std::string demoOutput(const std::vector<std::string>& found,
                       const std::vector<std::string>& matches,
                       const std::vector<std::string>& errors = {}) {
  std::string o = "Seeker Swarm\n" + std::string(20, '=') + "\nFiles Found\n----------\n";
  for (const std::string& f : found) o += f + "\n";
  o += "Total: " + std::to_string(found.size()) + "\n\nFiles Matches\n----------\n";
  for (const std::string& m : matches) o += m + "\n";
  o += "Total: " + std::to_string(matches.size()) + "\nErrors\n----------\n";
  for (const std::string& e : errors) o += e + "\n";
  return o;
}

std::vector<std::string> matchesSection(const std::string& out) {
  return demoSection(out, "Files Matches");
}

// The paths the demo finds from R/x/y/z: R's walk with R written as "../../../".
std::vector<std::string> foundFrom(const ScratchDir& tree) {
  std::vector<std::string> walk;
  const std::string root = tree.path() + "/";
  walkOrder(root, {"*.h", "*.cpp"}, true, walk);
  for (std::string& p : walk) p = kUp + p.substr(root.size());
  return walk;
}

TEST(SwarmDemo, ListsFoundFilesThenMatchesFromThreeLevelsUp) {
  ScratchDir tree;
  const std::string cwd = tree.mkdir("x/y/z");
  tree.write("top.h", "#include <vector>\n");
  tree.write("top.cpp", "int main() { return 0; }\n");
  tree.write("notes.txt", "<vector> but not a source\n");
  tree.write("second.h", "#include <string>\n#include <vector>\n");
  tree.write("x/mid.cpp", "std::vector<int> v;\n");
  tree.write("x/upper.H", "#include <vector>\n");
  tree.write("x/y/other/q.cpp", "#include<vector>\n#include <vector>\n");
  tree.write("x/y/z/deep.h", "// <vector>");
  tree.write("x/y/z/low.cpp", "");

  const std::vector<std::string> found = foundFrom(tree);
  ASSERT_EQ(found.size(), 8u);
  const std::vector<std::string> expectedMatches{kUp + "top.h", kUp + "second.h", kUp + "x/upper.H",
                                                 kUp + "x/y/other/q.cpp", kUp + "x/y/z/deep.h"};

  RunResult r = runProgram(kDemo, {"ignored", "-d", "/"}, cwd);
  ASSERT_FALSE(r.timedOut);
  const std::vector<std::string> matches = matchesSection(r.out);
  EXPECT_EQ(sorted(matches), sorted(expectedMatches)) << r.out;
  // The found list in walk order, both totals, and nothing after the errors title.
  EXPECT_EQ(r.out, demoOutput(found, matches));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(SwarmDemo, EmptyTreeGivesZeroTotals) {
  ScratchDir tree;
  const std::string cwd = tree.mkdir("x/y/z");
  tree.write("x/readme.txt", "<vector>\n");
  RunResult r = runProgram(kDemo, {}, cwd);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, demoOutput({}, {}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

// A found file whose path is longer than PATH_MAX is searched like any other: the
// searchers open it relative to a directory descriptor, so it is a match, listed
// with its long path, and no error entry. The chain of 200-byte directory names
// below the root takes the deepest paths past PATH_MAX.
TEST(SwarmDemo, FileDeeperThanPathMaxIsSearched) {
  ScratchDir tree;
  const std::string cwd = tree.mkdir("x/y/z");
  const std::string root = tree.path() + "/";
  std::vector<std::string> found;
  std::vector<std::string> expectedMatches;
  std::vector<std::string> expectedErrors;
  for (const std::string& path :
       swarmtest::makeDeepChain(tree.path(), std::string(200, 'd'), 22, "f.h", "<vector>\n")) {
    const std::string shown = kUp + path.substr(root.size());
    found.push_back(shown);
    expectedMatches.push_back(shown);
    if (shown.size() >= PATH_MAX) expectedErrors.push_back(shown);
  }
  ASSERT_EQ(expectedErrors.size(), 2u);  // two files past PATH_MAX
  expectedErrors.clear();

  RunResult r = runProgram(kDemo, {}, cwd);
  ASSERT_FALSE(r.timedOut);
  const std::vector<std::string> matches = matchesSection(r.out);
  const std::vector<std::string> errors = demoSection(r.out, "Errors");
  EXPECT_EQ(sorted(matches), sorted(expectedMatches));
  EXPECT_EQ(sorted(errors), sorted(expectedErrors));
  EXPECT_EQ(r.out, demoOutput(found, matches, errors));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
