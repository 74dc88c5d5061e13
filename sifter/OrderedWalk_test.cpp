#include "sifter/OrderedWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sifter/Sifter.h"
#include "tests/support/ScratchDir.h"

namespace {

using swarmtest::ScratchDir;

// A sink for both ways a walk delivers: path by path (ISave) and in one batch per
// directory (a ReadAhead's client). Runs `onSave` after each save or batch, on the
// walking thread.
class Sink : public ISave, public ReadAhead::Client {
 public:
  void save(std::string& path) override {
    saved.push_back(path);
    if (onSave) onSave();
  }
  void saveBatch(std::vector<std::string>& paths) override {
    saved.insert(saved.end(), paths.begin(), paths.end());
    paths.clear();
    ++batches;
    if (onSave) onSave();
  }
  void wakeHelper() override {}
  std::uint64_t nextPosition() override { return saved.size(); }

  std::vector<std::string> saved;
  int batches = 0;
  std::function<void()> onSave;
};

// Walks `root` for "*.txt" with `sink` as the result sink, and with `helpers` as the
// read-ahead when given.
void walkInto(const std::string& root, Sink& sink, Sifter::SearchType order,
              ReadAhead* helpers = nullptr, ISave* errors = nullptr) {
  Sifter sifter(std::string(root), std::vector<std::string>{"*.txt"}, true, &sink, order);
  sifter.setErrorOut(errors).setReadAhead(helpers).startBuild();
}

// A tree `depth` levels deep below `root`, each directory with `fanout`
// subdirectories and one file; the number of directories below the root.
int makeTree(const ScratchDir& tmp, const std::string& rel, int depth, int fanout) {
  tmp.write(rel + "f.txt", "x");
  if (depth == 0) return 0;
  int dirs = 0;
  for (int i = 0; i < fanout; ++i)
    dirs += 1 + makeTree(tmp, rel + "d" + std::to_string(i) + "/", depth - 1, fanout);
  return dirs;
}

// The walk keeps a node for each directory on its way down and for the
// subdirectories of those it has not finished, and frees each node once its subtree
// is done: the nodes alive at any save are bounded by the tree's depth and fan-out,
// not by its number of directories, also with a read-ahead whose helpers never come.
// After the walk none is left.
TEST(WalkNodes, LiveNodesStayBoundedByDepthAndAllGoAfterTheWalk) {
  constexpr int kDepth = 4;
  constexpr int kFanout = 4;
  ScratchDir tmp;
  const int dirs = makeTree(tmp, "", kDepth, kFanout);
  for (bool withReadAhead : {false, true}) {
    for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
      SCOPED_TRACE(std::string(withReadAhead ? "read-ahead, " : "alone, ") +
                   (order == Sifter::bfs ? "bfs" : "dfs"));
      Sink sink;
      long peak = 0;
      sink.onSave = [&] { peak = std::max(peak, finder::liveWalkNodes()); };
      ReadAhead helpers(&sink);
      walkInto(tmp.path(), sink, order, withReadAhead ? &helpers : nullptr);
      EXPECT_EQ(sink.saved.size(), static_cast<size_t>(dirs + 1));
      EXPECT_LE(peak, 1 + kDepth * kFanout);
      EXPECT_EQ(finder::liveWalkNodes(), 0);
    }
  }
}

}  // namespace
