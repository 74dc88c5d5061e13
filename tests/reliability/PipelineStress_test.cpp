// The whole pipeline (finder -> Conveyor -> SeekerSwarm) over generated trees, with
// many worker counts, the walk running ahead of or behind the workers, and both walk
// orders: every found path is handed to exactly one worker exactly once, every file
// holding the text is reported exactly once, and no run hangs.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/Harness.h"

namespace {

const std::string kText = "needle-\x01-42";

// A generated tree and what a search of it for kText with "*.txt" must give.
struct GeneratedTree {
  std::vector<std::string> found;     // every *.txt file (what the walk hands out)
  std::vector<std::string> matching;  // the *.txt files that hold kText
};

// Builds `fanout`-ary directories `depth` levels deep below `root`, each with
// `filesPerDir` files of several kinds: the text at the start, in the middle of a
// long line, across a 256 KiB block edge, at the very end, absent, an empty file,
// and files of another extension that hold the text but are never handed out.
void fillDirectory(const std::string& dir, int depth, int fanout, int filesPerDir,
                   GeneratedTree& tree, int& serial) {
  for (int i = 0; i < filesPerDir; ++i) {
    int kind = (serial++) % 8;
    std::string name = dir + "/f" + std::to_string(i);
    std::string content;
    bool holds = true;
    switch (kind) {
      case 0:
        content = kText + "\nrest\n";
        break;
      case 1:
        content = std::string(3000, 'x') + kText + std::string(100, 'y') + "\n";
        break;
      case 2:
        // Only every other directory gets a file larger than a block.
        if (serial % 16 < 8) {
          content = std::string(256 * 1024 - 5, 'z') + kText + "\n";
        } else {
          content = "short\n" + kText;
        }
        break;
      case 3:
        content = "no text here\n" + kText.substr(0, kText.size() - 1) + "\n";
        holds = false;
        break;
      case 4:
        content.clear();
        holds = false;
        break;
      case 5:
        // Split by a newline: no line holds it.
        content = kText.substr(0, 4) + "\n" + kText.substr(4) + "\n";
        holds = false;
        break;
      case 6:
        writeFile(name + ".dat", kText);  // not a *.txt file: never handed out
        content = "plain\n";
        holds = false;
        break;
      default:
        content = "line\r\n" + kText + "\r\n";
        break;
    }
    writeFile(name + ".txt", content);
    tree.found.push_back(name + ".txt");
    if (holds) tree.matching.push_back(name + ".txt");
  }
  if (depth == 0) return;
  for (int d = 0; d < fanout; ++d) {
    std::string sub = dir + "/d" + std::to_string(d);
    makeDir(sub);
    fillDirectory(sub, depth - 1, fanout, filesPerDir, tree, serial);
  }
}

GeneratedTree generate(const std::string& root, int depth, int fanout, int filesPerDir) {
  GeneratedTree tree;
  int serial = 0;
  fillDirectory(root, depth, fanout, filesPerDir, tree, serial);
  tree.found = sorted(tree.found);
  tree.matching = sorted(tree.matching);
  return tree;
}

// Checks one run against the tree; the trace names the run.
void expectExact(const RunOutcome& out, const GeneratedTree& tree) {
  // Every found path handed out exactly once, and nothing else.
  std::vector<std::string> handed;
  for (const auto& [path, n] : out.handedOut) {
    EXPECT_EQ(n, 1) << "handed out " << n << " times: " << path;
    handed.push_back(path);
  }
  EXPECT_EQ(handed.size(), tree.found.size());
  std::vector<std::string> missing;
  std::set_difference(tree.found.begin(), tree.found.end(), handed.begin(), handed.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " found files never searched, first "
                               << (missing.empty() ? "" : missing.front());
  // Every matching file reported exactly once.
  std::vector<std::string> reported = sorted(out.matches);
  auto dup = std::adjacent_find(reported.begin(), reported.end());
  EXPECT_TRUE(dup == reported.end()) << "reported twice: " << *dup;
  EXPECT_EQ(reported, tree.matching);
  EXPECT_TRUE(out.errors.empty()) << out.errors.size() << " errors, first " << out.errors[0];
}

// Worker counts across the range that matters: one, a few, around the core count
// of small and large machines, and many more workers than cores.
const int kWorkerCounts[] = {1, 2, 3, 4, 7, 8, 15, 16, 31, 64};

struct Order {
  Sifter::SearchType type;
  const char* name;
};
const Order kOrders[] = {{Sifter::bfs, "bfs"}, {Sifter::dfs, "dfs"}};

// A tree of 85 directories and 2,040 files, a few of them larger than a block.
class PipelineStress : public ::testing::Test {
 protected:
  void SetUp() override { tree_ = generate(dir_.path(), 3, 4, 24); }

  void runAll(bool walkFirst, std::optional<FileSystem::RangeSettings> ranges = std::nullopt) {
    for (const Order& order : kOrders) {
      for (int workers : kWorkerCounts) {
        std::string label = std::string(walkFirst ? "walk ahead" : "walk behind") + ", " +
                            order.name + ", " + std::to_string(workers) + " workers";
        SCOPED_TRACE(label);
        RunOptions opt;
        opt.root = dir_.path();
        opt.text = kText;
        opt.workers = workers;
        opt.order = order.type;
        opt.walkFirst = walkFirst;
        opt.ranges = ranges;
        expectExact(runWithDeadline(opt, label), tree_);
        if (HasFailure()) return;
      }
    }
  }

  ScratchDir dir_;
  GeneratedTree tree_;
};

// The walk is over before the first worker asks: the workers only drain a full queue.
TEST_F(PipelineStress, WalkAheadOfWorkersEveryFileOnce) { runAll(true); }

// The workers start with the walk and keep catching up with it: they wait on an
// empty queue many times while the finder still runs.
TEST_F(PipelineStress, WorkersBehindWalkEveryFileOnce) { runAll(false); }

// Files larger than 64 KiB are split into ranges of 16 KiB that the workers share
// through the Conveyor's jobs, with the workers behind the walk and ahead of it.
TEST_F(PipelineStress, RangesOfLargeFilesEveryFileOnce) {
  FileSystem::RangeSettings ranges;
  ranges.threshold = 64 * 1024;
  ranges.rangeSize = 16 * 1024;
  runAll(false, ranges);
  runAll(true, ranges);
}

// The end of the stream is where a handoff loses or duplicates a path, or lets a
// consumer sleep for ever: many short runs, each ending while workers wait.
TEST(PipelineEndOfWalk, ShortRunsNeitherLoseNorRepeatPaths) {
  ScratchDir dir;
  GeneratedTree tree = generate(dir.path(), 1, 2, 6);
  // Fewer repetitions on small machines keep the time of the group modest.
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  int repetitions = cores >= 8 ? 60 : 20;
  for (int workers : {2, 5, 16, 31}) {
    for (int rep = 0; rep < repetitions; ++rep) {
      std::string label = std::to_string(workers) + " workers, run " + std::to_string(rep);
      SCOPED_TRACE(label);
      RunOptions opt;
      opt.root = dir.path();
      opt.text = kText;
      opt.workers = workers;
      opt.order = rep % 2 == 0 ? Sifter::bfs : Sifter::dfs;
      expectExact(runWithDeadline(opt, label), tree);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
