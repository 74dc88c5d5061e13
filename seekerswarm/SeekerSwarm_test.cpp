#include "seekerswarm/SeekerSwarm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conveyor/Conveyor.h"
#include "filesystem/Error.h"
#include "filesystem/Lease.h"
#include "interfaces/IFeed.h"
#include "sifter/Sifter.h"
#include "tests/support/Deadline.h"
#include "tests/support/Fakes.h"
#include "tests/support/ScratchDir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using swarmtest::CountingSource;
using swarmtest::ScratchDir;

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> baseNames(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& p : paths) names.push_back(baseName(p));
  return names;
}

// A tree of uniquely named files over nested directories; every third file holds
// the text "needle", some of them past the first 254 characters of a line.
struct Tree {
  std::vector<std::string> allNames;
  std::vector<std::string> matchingNames;
};

Tree makeTree(const std::string& root, int files) {
  const std::vector<std::string> dirs = {"", "/x", "/x/y", "/x/y/z", "/w", "/w/v", "/w/u"};
  for (const std::string& d : dirs)
    if (!d.empty()) std::filesystem::create_directories(root + d);
  Tree tree;
  for (int i = 0; i < files; ++i) {
    std::string name = std::string("f").append(std::to_string(i)).append(".txt");
    bool match = i % 3 == 0;
    std::ofstream out(root + dirs[static_cast<size_t>(i) % dirs.size()] + "/" + name);
    out << "// file " << i << "\n";
    if (match) out << std::string(static_cast<size_t>(i) * 7, ' ') << "a needle here\n";
    out << "int value = " << i << ";\n";
    tree.allNames.push_back(name);
    if (match) tree.matchingNames.push_back(name);
  }
  return tree;
}

// Passes another source through, recording every path it hands out, and throws on
// the get call numbered `throwAt` (1-based; 0 never) before asking the inner source.
// Safe for concurrent use when the inner source is.
class RecordingSource : public IGet {
 public:
  enum class Throw { none, standard, nonStandard };
  explicit RecordingSource(IGet* inner, Throw kind = Throw::none, int throwAt = 0)
      : inner_(inner), kind_(kind), throwAt_(throwAt) {}

  std::string get() override {
    int n = ++gets_;
    if (n == throwAt_) {
      if (kind_ == Throw::standard) throw std::runtime_error("source broke");
      if (kind_ == Throw::nonStandard) throw 42;
    }
    std::string p = inner_->get();
    std::lock_guard<std::mutex> lock(mtx_);
    handedOut_.push_back(p);
    return p;
  }
  bool hasMore() override { return inner_->hasMore(); }

  // The non-empty paths handed out, in order.
  std::vector<std::string> handedOut() {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::string> paths;
    for (const std::string& p : handedOut_)
      if (!p.empty()) paths.push_back(p);
    return paths;
  }

 private:
  IGet* inner_;
  Throw kind_;
  int throwAt_;
  std::atomic<int> gets_{0};
  std::mutex mtx_;
  std::vector<std::string> handedOut_;
};

// Keeps every caller of hasMore waiting until release(), then answers false.
class BlockingSource : public IGet {
 public:
  std::string get() override { return {}; }
  bool hasMore() override {
    std::unique_lock<std::mutex> lock(mtx_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return false;
  }
  // Whether `n` callers are waiting in hasMore within the hang limit.
  bool awaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mtx_);
    return cv_.wait_for(lock, swarmtest::kHangLimit, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mtx_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

using swarmtest::FaultySink;

// Keeps what it is given, except that saving a path whose name is `poison` fails as
// `what` says ("boom" for a standard exception). Safe for concurrent use.
FaultySink poisonedSink(std::string poison, FaultySink::What what) {
  return FaultySink([poison = std::move(poison)](const std::string& item,
                                                 int) { return baseName(item) == poison; },
                    what);
}

// A source whose get throws std::bad_alloc, as a worker out of memory meets it. The
// throws wait until `workers` callers have come (bounded by the hang limit), so that
// every worker runs out of memory, not only the first. hasMore() answers true
// throughout. Safe for concurrent use.
class OutOfMemorySource : public IGet {
 public:
  explicit OutOfMemorySource(int workers) : workers_(workers) {}
  std::string get() override {
    std::unique_lock<std::mutex> lock(mtx_);
    ++came_;
    cv_.notify_all();
    cv_.wait_for(lock, swarmtest::kHangLimit, [this] { return came_ >= workers_; });
    throw std::bad_alloc();
  }
  bool hasMore() override { return true; }

 private:
  const int workers_;
  std::mutex mtx_;
  std::condition_variable cv_;
  int came_ = 0;
};

// The same, stoppable: only the first requestStop() hears that it was the first.
// hasMore() still answers true after a stop, as it did to the workers that asked
// just before it.
class StoppableOutOfMemorySource : public IFeed {
 public:
  explicit StoppableOutOfMemorySource(int workers) : inner_(workers) {}
  bool hasMore() override { return inner_.hasMore(); }
  std::string get() override { return inner_.get(); }
  bool next(FileSystem::Lease&) override {
    inner_.get();  // throws
    return false;
  }
  bool requestStop() override { return !stop_.exchange(true); }
  const std::atomic<bool>& stopFlag() const override { return stop_; }
  void endHold() noexcept override {}
  void takeBack(FileSystem::Lease&) noexcept override {}

 private:
  OutOfMemorySource inner_;
  std::atomic<bool> stop_{false};
};

// Joins every worker; workers that do not end within the hang limit end the test
// program.
void joinWithin(SeekerSwarm& swarm) {
  swarmtest::finishWithin("the swarm's workers", [&] { swarm.waitForFinish(); });
}

// ---------------------------------------------------------------------------
// FileResultRepo

TEST(FileResultRepoTest, DrainsInSaveOrderAndOnlyWhatCameSince) {
  FileResultRepo repo;
  EXPECT_THAT(repo.getFileList(), IsEmpty());

  std::string a = "a", b = "b", c = "c", empty;
  repo.save(a);
  repo.save(b);
  repo.save(c);
  EXPECT_THAT(repo.getFileList(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(repo.getFileList(), IsEmpty());

  // Stored unchanged: duplicates and empty strings included.
  repo.save(a);
  repo.save(a);
  repo.save(empty);
  EXPECT_THAT(repo.getFileList(), ElementsAre("a", "a", ""));

  repo.save(c);
  EXPECT_THAT(repo.getFileList(), ElementsAre("c"));
}

TEST(FileResultRepoTest, ConcurrentSavesAllComeOutOnceInEachThreadsOrder) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 2000;
  FileResultRepo repo;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&repo, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string s = std::to_string(t) + ":" + std::to_string(i);
        repo.save(s);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<std::string> list = repo.getFileList();
  ASSERT_EQ(list.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& s : list) {
    size_t colon = s.find(':');
    int t = std::stoi(s.substr(0, colon));
    int i = std::stoi(s.substr(colon + 1));
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order at " << s;
    ++next[static_cast<size_t>(t)];
  }
}

TEST(FileResultRepoTest, DeletedThroughISaveWithStringsInside) {
  ISave* sink = createFileResultRepo();
  std::string s(1000, 'x');
  for (int i = 0; i < 100; ++i) sink->save(s);
  delete sink;  // the sanitizer builds report a leak or a wrong destructor
}

// ---------------------------------------------------------------------------
// OrderedResultRepo

// One save per step: savePositioned at a position, or save() when `plain`.
constexpr std::uint64_t kNone = Report::kNoPosition;
struct OrderedSave {
  std::string item;
  std::uint64_t position;
  bool plain = false;
};

struct OrderedCase {
  const char* name;
  std::vector<OrderedSave> saves;
  std::vector<std::string> expected;
};

TEST(OrderedResultRepoTest, GivesPositionedEntriesInPositionOrderThenTheRestInSavedOrder) {
  const std::vector<OrderedCase> cases = {
      {"empty", {}, {}},
      {"saved backwards", {{"c", 2}, {"b", 1}, {"a", 0}}, {"a", "b", "c"}},
      {"gaps in the positions", {{"z", 900}, {"y", 7}, {"x", 40}}, {"y", "x", "z"}},
      {"one item at two positions", {{"dup", 5}, {"mid", 3}, {"dup", 1}}, {"dup", "mid", "dup"}},
      {"equal positions keep the saved order",
       {{"second", 4}, {"first", 2}, {"then", 4}, {"last", 4}},
       {"first", "second", "then", "last"}},
      {"unpositioned last, in saved order",
       {{"u1", kNone, true}, {"p1", 1}, {"u2", kNone, true}, {"p0", 0}, {"u3", kNone, true}},
       {"p0", "p1", "u1", "u2", "u3"}},
      {"kNoPosition counts as no position",
       {{"n1", kNone}, {"u1", kNone, true}, {"p0", 0}, {"n2", kNone}},
       {"p0", "n1", "u1", "n2"}},
      {"only unpositioned",
       {{"b", kNone, true}, {"a", kNone, true}, {"", kNone, true}},
       {"b", "a", ""}},
  };
  for (const OrderedCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedResultRepo repo;
    for (const OrderedSave& step : c.saves) {
      std::string item = step.item;
      if (step.plain)
        repo.save(item);
      else
        repo.savePositioned(item, step.position);
    }
    EXPECT_EQ(repo.savedCount(), c.saves.size());
    EXPECT_EQ(repo.getFileList(), c.expected);
    EXPECT_EQ(repo.savedCount(), 0u);
    EXPECT_THAT(repo.getFileList(), IsEmpty());
  }
}

TEST(OrderedResultRepoTest, ConcurrentSavesComeOutSorted) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 2000;
  OrderedResultRepo repo;
  std::vector<std::thread> threads;
  // Thread t saves the positions t, t + kThreads, ... backwards, and one entry
  // without a position.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&repo, t] {
      for (int i = kPerThread - 1; i >= 0; --i) {
        const std::uint64_t position = static_cast<std::uint64_t>(i * kThreads + t);
        std::string s = std::to_string(position);
        repo.savePositioned(s, position);
      }
      std::string none = "none";
      repo.save(none);
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<std::string> list = repo.getFileList();
  ASSERT_EQ(list.size(), static_cast<size_t>(kThreads * (kPerThread + 1)));
  for (int i = 0; i < kThreads * kPerThread; ++i)
    ASSERT_EQ(list[static_cast<size_t>(i)], std::to_string(i));
  for (size_t i = kThreads * kPerThread; i < list.size(); ++i) EXPECT_EQ(list[i], "none");
}

TEST(OrderedResultRepoTest, DeletedThroughEitherInterfaceWithStringsInside) {
  std::string s(1000, 'x');
  ISave* sink = createOrderedResultRepo();
  for (int i = 0; i < 100; ++i) sink->save(s);
  delete sink;  // the sanitizer builds report a leak or a wrong destructor
  OrderedResultRepo* positioned = createOrderedResultRepo();
  for (int i = 0; i < 100; ++i) positioned->savePositioned(s, static_cast<std::uint64_t>(i));
  delete positioned;
}

// ---------------------------------------------------------------------------
// SeekerSwarm over a Conveyor

class SwarmConveyorTest : public ::testing::Test {
 protected:
  void SetUp() override { tree = makeTree(dir.path(), 250); }

  ScratchDir dir;
  Tree tree;
};

TEST_F(SwarmConveyorTest, EveryFileSearchedOnceAndEveryMatchSavedOnce) {
  for (int threads : {1, 2, 16, 64}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Conveyor conveyor(std::string(dir.path()), {"*.*"}, true, Sifter::bfs);
    conveyor.startBuild();
    RecordingSource source(&conveyor);
    FileResultRepo results;
    FileResultRepo errors;
    std::string text = "needle";

    SeekerSwarm swarm;
    swarm.initialize(text, &source, &results, threads);
    swarm.setErrorOut(&errors).startSearch();
    joinWithin(swarm);

    std::vector<std::string> handedOut = source.handedOut();
    EXPECT_THAT(baseNames(handedOut), UnorderedElementsAreArray(tree.allNames));
    std::vector<std::string> found = results.getFileList();
    EXPECT_THAT(baseNames(found), UnorderedElementsAreArray(tree.matchingNames));
    EXPECT_THAT(errors.getFileList(), IsEmpty());

    if (threads == 1) {
      // One worker saves in the order the source hands the paths out.
      std::vector<std::string> expected;
      for (const std::string& p : handedOut)
        if (std::stoi(baseName(p).substr(1)) % 3 == 0) expected.push_back(p);
      EXPECT_EQ(found, expected);
    }
  }
}

// A stop asked for by the first saved match ends every worker: each finishes at
// most the file it holds, so far fewer than all matches are saved, and the walk ends.
TEST_F(SwarmConveyorTest, RequestStopEndsEveryWorker) {
  class StopAtFirst : public ISave {
   public:
    explicit StopAtFirst(SeekerSwarm& swarm) : swarm_(swarm) {}
    void save(std::string&) override {
      if (saved_.fetch_add(1) == 0) swarm_.requestStop();
    }
    int saved() const { return saved_.load(); }

   private:
    SeekerSwarm& swarm_;
    std::atomic<int> saved_{0};
  };
  for (int threads : {1, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Conveyor conveyor(std::string(dir.path()), {"*.*"}, true, Sifter::bfs);
    conveyor.startBuild();
    std::string text = "needle";
    SeekerSwarm swarm;
    StopAtFirst results(swarm);
    swarm.initialize(text, &conveyor, &results, threads);
    swarm.startSearch();
    joinWithin(swarm);
    conveyor.waitForFinish();
    EXPECT_TRUE(conveyor.stopRequested());
    EXPECT_GE(results.saved(), 1);
    EXPECT_LE(results.saved(), threads);
    EXPECT_LT(static_cast<size_t>(results.saved()), tree.matchingNames.size());
  }
}

// The final totals taken while a worker still reads (a stop whose threads have not
// ended): the file it holds counts as cut short, once, and what the worker counts
// after the close changes nothing.
TEST(SwarmTest, ClosedTotalsCountAFileStillInHandAsCutShortOnce) {
  ScratchDir tree;
  tree.write("small.txt", "a needle\n");
  const std::string big = tree.write("big.txt", "");
  if (::truncate(big.c_str(), off_t{1} << 40) != 0)
    GTEST_SKIP() << "no sparse file of 1 TiB here: " << std::strerror(errno);
  Conveyor conveyor(std::string(tree.path()), {"*.txt"}, false, Sifter::bfs);
  conveyor.startBuild();
  FileResultRepo results;
  std::string text = "needle";
  SeekerSwarm swarm;
  swarm.initialize(text, &conveyor, &results, 2);
  swarm.startSearch();
  ASSERT_TRUE(swarmtest::waitUntil([&] {
    const SeekerSwarm::Totals t = swarm.totals();
    return t.taken == 2 && t.searched == 1 && t.bytesRead > (1u << 20);
  }));
  const SeekerSwarm::Totals closed = swarm.closeTotals();
  EXPECT_EQ(closed.taken, 2u);
  EXPECT_EQ(closed.searched, 1u);
  EXPECT_EQ(closed.cutShort, 1u);
  conveyor.requestStop();
  joinWithin(swarm);
  conveyor.waitForFinish();
  // The worker's own answer for the big file came after the close.
  const SeekerSwarm::Totals after = swarm.totals();
  EXPECT_EQ(after.searched, 1u);
  EXPECT_EQ(after.cutShort, 0u);
  EXPECT_EQ(after.taken, 2u);
}

// With ordered sinks the matches come out in walk order at any worker count: those
// of a finder alone, in its order, filtered to the matching files; f0.txt matches
// both patterns and comes out at both of its places.
TEST_F(SwarmConveyorTest, OrderedSinksGiveTheWalkOrderAtAnyWorkerCount) {
  for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs}) {
    FileVectorRepo walk;
    Sifter(std::string(dir.path()), std::vector<std::string>{"*.*", "f0.*"}, true, &walk, type)
        .startBuild();
    std::vector<std::string> expected;
    for (const std::string& p : walk.repoRef())
      if (std::stoi(baseName(p).substr(1)) % 3 == 0) expected.push_back(p);
    ASSERT_GT(expected.size(), 80u);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), dir.path() + "/f0.txt"), 2)
        << "f0.txt matches both patterns";
    for (int threads : {1, 4, 16, 64}) {
      SCOPED_TRACE(std::string(type == Sifter::bfs ? "bfs, " : "dfs, ") + std::to_string(threads) +
                   " threads");
      Conveyor conveyor(std::string(dir.path()), {"*.*", "f0.*"}, true, type);
      conveyor.startBuild();
      OrderedResultRepo results;
      OrderedResultRepo errors;
      std::string text = "needle";
      SeekerSwarm swarm;
      swarm.initialize(text, &conveyor, &results, threads);
      swarm.setErrorOut(&errors).startSearch();
      joinWithin(swarm);
      EXPECT_EQ(results.getFileList(), expected);
      EXPECT_THAT(errors.getFileList(), IsEmpty());
    }
  }
}

TEST(SwarmTest, NoWorkerForACountOfZeroOrLess) {
  for (int threads : {0, -3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    CountingSource source;
    FileResultRepo results;
    FileResultRepo errors;
    std::string text;
    SeekerSwarm* swarm = createSeekerSwarm();
    swarm->initialize(text, &source, &results, threads);
    swarm->setErrorOut(&errors).startSearch();
    EXPECT_TRUE(swarm->allFinished());
    swarm->waitForFinish();
    delete swarm;
    EXPECT_EQ(source.calls(), 0);
    EXPECT_THAT(results.getFileList(), IsEmpty());
    EXPECT_THAT(errors.getFileList(), IsEmpty());
  }
}

TEST(SwarmTest, AllFinishedBeforeDuringAndAfter) {
  constexpr int kThreads = 4;
  BlockingSource source;
  FileResultRepo results;
  std::string text = "x";
  SeekerSwarm swarm(text, &source, &results, kThreads);
  EXPECT_TRUE(swarm.allFinished());

  swarm.startSearch();
  bool allWaiting = source.awaitWaiting(kThreads);
  EXPECT_TRUE(allWaiting) << "the workers did not reach the source";
  EXPECT_FALSE(swarm.allFinished());
  EXPECT_FALSE(swarm.allFinished());

  source.release();
  joinWithin(swarm);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(swarm.allFinished()) << "call " << i;
}

// finishedWithin waits up to its timeout while a worker is busy, and answers true
// at once when none is (before the start too), without joining anyone.
TEST(SwarmTest, FinishedWithinWaitsAtMostItsTimeout) {
  constexpr int kThreads = 3;
  BlockingSource source;
  FileResultRepo results;
  std::string text = "x";
  SeekerSwarm swarm(text, &source, &results, kThreads);
  EXPECT_TRUE(swarm.finishedWithin(std::chrono::milliseconds(0)));

  swarm.startSearch();
  ASSERT_TRUE(source.awaitWaiting(kThreads));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(swarm.finishedWithin(std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));

  source.release();
  EXPECT_TRUE(swarm.finishedWithin(swarmtest::kHangLimit));
  EXPECT_TRUE(swarm.finishedWithin(std::chrono::milliseconds(0)));
  swarm.waitForFinish();
}

// ---------------------------------------------------------------------------
// A failure inside one worker

struct FailureCase {
  const char* name;
  RecordingSource::Throw sourceThrow;  // thrown by the 5th get, if any
  bool poisonResult;                   // the result sink throws for the poison file
  FaultySink::What resultThrow;
  bool flakyErrorSink;               // the error sink's first save throws
  std::vector<std::string> entries;  // expected error entries (names, not paths)
  bool poisonSaved;                  // the poison file ends up among the results
};

std::vector<FailureCase> failureCases() {
  using ST = RecordingSource::Throw;
  using RT = FaultySink::What;
  return {
      {"source throws a standard exception",
       ST::standard,
       false,
       RT::standard,
       false,
       {"source broke"},
       true},
      {"source throws a non-standard exception",
       ST::nonStandard,
       false,
       RT::standard,
       false,
       {"unknown error"},
       true},
      {"result sink throws a non-standard exception",
       ST::none,
       true,
       RT::nonStandard,
       false,
       {"unknown error"},
       false},
      {"result sink throws a standard exception",
       ST::none,
       true,
       RT::standard,
       false,
       {"boom: <poison>"},
       false},
      {"error sink throws once", ST::none, true, RT::standard, true, {"error sink down"}, false},
  };
}

TEST_F(SwarmConveyorTest, FailureEndsOnlyThatWorkerAndIsReportedOnce) {
  const std::string poison = tree.matchingNames.at(4);
  for (const FailureCase& c : failureCases()) {
    for (bool withErrorSink : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withErrorSink ? ", error sink" : ", no error sink"));
      Conveyor conveyor(std::string(dir.path()), {"*.*"}, true, Sifter::bfs);
      conveyor.startBuild();
      RecordingSource source(&conveyor, c.sourceThrow, 5);
      FaultySink results = poisonedSink(c.poisonResult ? poison : std::string(), c.resultThrow);
      FileResultRepo errors;
      // The error sink's first save fails.
      FaultySink flaky(FaultySink::atSave(1), FaultySink::What::standard, "error sink down");
      ISave* errorSink = nullptr;
      if (withErrorSink) errorSink = c.flakyErrorSink ? static_cast<ISave*>(&flaky) : &errors;
      std::string text = "needle";

      SeekerSwarm swarm;
      swarm.initialize(text, &source, &results, 8);
      swarm.setErrorOut(errorSink).startSearch();
      joinWithin(swarm);
      EXPECT_TRUE(swarm.allFinished());

      // The other workers went on: every path was handed out once and every
      // match but the poisoned one was saved.
      EXPECT_THAT(baseNames(source.handedOut()), UnorderedElementsAreArray(tree.allNames));
      std::vector<std::string> expected = tree.matchingNames;
      if (!c.poisonSaved) expected.erase(std::find(expected.begin(), expected.end(), poison));
      EXPECT_THAT(baseNames(results.items()), UnorderedElementsAreArray(expected));

      std::vector<std::string> entries = c.flakyErrorSink ? flaky.items() : errors.getFileList();
      if (!withErrorSink) {
        EXPECT_THAT(entries, IsEmpty());
        continue;
      }
      ASSERT_EQ(entries.size(), c.entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        std::string want = c.entries[i];
        size_t mark = want.find("<poison>");
        if (mark != std::string::npos) {
          // The entry names the path as the source handed it out.
          EXPECT_EQ(entries[i].substr(0, mark), want.substr(0, mark));
          EXPECT_EQ(baseName(entries[i]), poison);
        } else {
          EXPECT_EQ(entries[i], want);
        }
      }
    }
  }
}

// Every worker runs out of memory: the search says why once, by the worker that
// stopped it first (nobody when the search was stopped before, by the one who said
// why then), and without an error sink nothing is said and nothing breaks.
TEST(SwarmTest, OutOfMemoryIsSaidOnceByTheFirstToStop) {
  constexpr int kWorkers = 8;
  const std::string entry = "the search stopped: " + FileSystem::errorText(ENOMEM);
  struct Case {
    const char* name;
    bool stoppable;
    bool stoppedBefore;
    size_t entries;  // with an error sink
  };
  const Case cases[] = {
      {"a source that cannot stop", false, false, 1},
      {"a stoppable source", true, false, 1},
      {"a stoppable source already stopped", true, true, 0},
  };
  for (const Case& c : cases) {
    for (bool withErrorSink : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withErrorSink ? ", error sink" : ", no error sink"));
      OutOfMemorySource plain(kWorkers);
      StoppableOutOfMemorySource stoppable(kWorkers);
      if (c.stoppedBefore) stoppable.requestStop();
      IGet* source = c.stoppable ? static_cast<IGet*>(&stoppable) : &plain;
      FileResultRepo results;
      FileResultRepo errors;
      std::string text = "needle";
      SeekerSwarm swarm;
      swarm.initialize(text, source, &results, kWorkers);
      swarm.setErrorOut(withErrorSink ? &errors : nullptr).startSearch();
      joinWithin(swarm);
      EXPECT_TRUE(swarm.outOfMemory());
      EXPECT_THAT(results.getFileList(), IsEmpty());
      const std::vector<std::string> said = errors.getFileList();
      EXPECT_EQ(said, std::vector<std::string>(withErrorSink ? c.entries : 0, entry));
    }
  }
}

}  // namespace
