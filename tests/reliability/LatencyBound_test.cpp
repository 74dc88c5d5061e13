// The whole pipeline on a tree taken as latency-bound, where helpers open files
// ahead of the searchers, against the same pipeline opening every file itself: the
// same matches and the same errors (or silence) for every kind of file that cannot
// be opened or read, and every descriptor opened ahead closed at the end.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "filesystem/Descriptors.h"
#include "tests/reliability/Harness.h"

namespace {

const std::string kText = "latency\x04text";

struct Result {
  std::vector<std::string> matches;
  std::vector<std::string> errors;
  std::uint64_t openedAhead = 0;
};

constexpr int kDepth = 8;

// One search of `root`; with `ahead`, every tree counts as latency-bound, and the
// searchers start once the walk has ended and the helpers hold kDepth files open
// (seen through the descriptor gate), so that some files are opened ahead however
// the threads are scheduled.
Result search(const std::string& root, bool ahead, int workers) {
  FileSystem::DescriptorGate& gate = FileSystem::DescriptorGate::instance();
  const std::int64_t before = gate.shortOpen();
  Conveyor conveyor(std::string(root), std::vector<std::string>{"*.txt"}, true, Sifter::bfs);
  if (ahead) {
    conveyor.setLatencyThreshold(std::chrono::nanoseconds(0));
    conveyor.setIoDepth(kDepth);
  } else {
    conveyor.setIoDepth(0);
  }
  FileResultRepo matches, errors;
  std::string text = kText;
  SeekerSwarm swarm(text, &conveyor, &matches, workers);
  swarm.setErrorOut(&errors);
  // Small ranges, so that a file split among the searchers is one opened ahead too.
  FileSystem::RangeSettings ranges;
  ranges.threshold = 64 * 1024;
  ranges.rangeSize = 16 * 1024;
  swarm.setRangeSettings(ranges);
  conveyor.setErrorOut(&errors);
  conveyor.startBuild();
  if (ahead) {
    conveyor.waitForFinish();
    if (!swarmtest::waitUntil([&] { return gate.shortOpen() - before == kDepth; })) return {};
  }
  swarm.startSearch();
  swarm.waitForFinish();
  conveyor.waitForFinish();
  return {sorted(matches.getFileList()), sorted(errors.getFileList()),
          conveyor.openedAheadCount()};
}

std::string describe(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "  " + printable(x) + "\n";
  return s;
}

// Searched by uid 65534, so that permissions count: unreadable files, a directory
// that can be listed but not entered, and one that cannot be listed; beside them a
// FIFO, a directory and a link with a matching name, an empty file, a large file
// split among the searchers, and enough plain files that the helpers run ahead.
TEST(LatencyBound, OpensAheadGiveWhatTheSearchersOwnOpensGive) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  for (int i = 0; i < 300; ++i)
    writeFile(root + "/plain" + std::to_string(i) + ".txt", i % 3 == 0 ? kText : "nothing");
  writeFile(root + "/empty.txt", "");
  writeFile(root + "/unreadable.txt", kText, 0);
  writeFile(root + "/large.txt", std::string(300 * 1024, 'x') + kText);
  makeDir(root + "/listonly");
  writeFile(root + "/listonly/a.txt", kText);
  makeDir(root + "/locked");
  writeFile(root + "/locked/b.txt", kText);
  makeDir(root + "/dir.txt");
  writeFile(root + "/dir.txt/inside.txt", kText);
  check(::mkfifo((root + "/fifo.txt").c_str(), 0644) == 0, "mkfifo");
  check(::symlink((root + "/plain0.txt").c_str(), (root + "/link.txt").c_str()) == 0, "symlink");
  check(::chmod((root + "/listonly").c_str(), 0444) == 0, "chmod");
  check(::chmod((root + "/locked").c_str(), 0) == 0, "chmod");

  swarmtest::ChildOutcome child = swarmtest::runAsNobody(
      [&](std::string& report) {
        const std::int64_t before = FileSystem::DescriptorGate::instance().shortOpen();
        for (int workers : {1, 6}) {
          const Result plain = search(root, false, workers);
          const Result ahead = search(root, true, workers);
          const std::string w = std::to_string(workers) + " workers: ";
          if (plain.openedAhead != 0) report += w + "opened ahead with a depth of 0\n";
          if (ahead.openedAhead == 0) report += w + "nothing was opened ahead\n";
          if (ahead.matches != plain.matches)
            report += w + "matches differ:\n" + describe(ahead.matches) + "against\n" +
                      describe(plain.matches);
          if (ahead.errors != plain.errors)
            report += w + "errors differ:\n" + describe(ahead.errors) + "against\n" +
                      describe(plain.errors);
          if (plain.matches.size() != 100 + 2)  // plain*.txt, large.txt, dir.txt/inside.txt
            report += w + std::to_string(plain.matches.size()) + " matches\n";
        }
        const std::int64_t after = FileSystem::DescriptorGate::instance().shortOpen();
        if (!swarmtest::waitUntil([&] {
              return FileSystem::DescriptorGate::instance().shortOpen() == before;
            }))
          report += std::to_string(after - before) + " descriptors left open\n";
        return 0;
      },
      swarmtest::WhenNotRoot::runAsSelf);
  if (!child.ran()) GTEST_SKIP() << child.skipReason;
  ASSERT_TRUE(child.exited && child.exitCode == 0) << child.failure;
  EXPECT_EQ(child.report, "");
}

}  // namespace
