#include "conveyor/Conveyor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/Descriptors.h"
#include "sifter/Sifter.h"
#include "tests/support/Deadline.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/Sorted.h"

namespace {

using namespace std::chrono_literals;

using swarmtest::finishWithin;
using swarmtest::kHangLimit;
using swarmtest::ScratchDir;
using swarmtest::sorted;
using swarmtest::waitUntil;
using swarmtest::writeFile;

// `files` matching files (*.h) and as many non-matching ones, over a few levels.
void makeTree(const std::string& root, int files) {
  const std::vector<std::string> dirs = {"", "a/", "a/b/", "c/", "c/d/e/"};
  for (int i = 0; i < files; ++i) {
    const std::string& d = dirs[static_cast<size_t>(i) % dirs.size()];
    writeFile(root + "/" + d + "f" + std::to_string(i) + ".h", "x");
    writeFile(root + "/" + d + "g" + std::to_string(i) + ".txt", "x");
  }
}

// What a finder alone saves for the same settings, in its order.
std::vector<std::string> walkAlone(const std::string& root, Sifter::SearchType type) {
  FileVectorRepo repo;
  Sifter sifter(std::string(root), std::vector<std::string>{"*.h"}, true, &repo, type);
  sifter.startBuild();
  return repo.repoRef();
}

// The consumers' loop: every path got after a true hasMore, empty ones included.
std::vector<std::string> drain(IGet& source) {
  std::vector<std::string> got;
  while (source.hasMore()) got.push_back(source.get());
  return got;
}

// Runs `consumers` threads of the hasMore/get loop and gathers what they took;
// consumers that do not all end within the hang limit end the test program.
std::vector<std::string> drainConcurrently(IGet& source, int consumers) {
  std::mutex mtx;
  std::vector<std::string> all;
  std::vector<std::thread> threads;
  for (int k = 0; k < consumers; ++k)
    threads.emplace_back([&] {
      std::vector<std::string> mine = drain(source);
      std::lock_guard<std::mutex> lock(mtx);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  EXPECT_TRUE(finishWithin("the consumers", [&] {
    for (std::thread& t : threads) t.join();
  }));
  return all;
}

std::vector<std::string> withoutEmpty(std::vector<std::string> paths) {
  paths.erase(std::remove(paths.begin(), paths.end(), std::string()), paths.end());
  return paths;
}

// A Conveyor whose sink face holds every save of the walk at a gate, so that a test
// decides when the finder makes progress: saves pass one per allow(), all pass after
// openAll(), and all throw after fail(). The destructor opens the gate and waits for
// the walk before the override goes away.
class GatedConveyor : public Conveyor {
 public:
  using Conveyor::Conveyor;
  ~GatedConveyor() override {
    openAll();
    try {
      waitForFinish();
    } catch (const std::future_error&) {
      // never started
    }
  }

  bool savesEachPath() const override { return true; }
  void save(std::string& file) override {
    {
      std::unique_lock<std::mutex> lock(mtx_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || failing_ || passes_ > 0; });
      if (failing_) throw std::runtime_error("sink broke");
      if (!open_) --passes_;
    }
    Conveyor::save(file);
  }

  void allow(int n) {
    change([&] { passes_ += n; });
  }
  void openAll() {
    change([&] { open_ = true; });
  }
  void fail() {
    change([&] { failing_ = true; });
  }
  // Whether `n` saves have reached the gate within the deadline.
  bool arrived(int n) {
    std::unique_lock<std::mutex> lock(mtx_);
    return cv_.wait_for(lock, kHangLimit, [&] { return arrived_ >= n; });
  }

 private:
  void change(const std::function<void()>& f) {
    std::lock_guard<std::mutex> lock(mtx_);
    f();
    cv_.notify_all();
  }

  std::mutex mtx_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int passes_ = 0;
  bool open_ = false;
  bool failing_ = false;
};

// Every way of giving the settings copies the path and the patterns: the caller's
// objects are left as they were (the rvalue forms too), and changing them later
// changes nothing.
TEST(ConveyorTest, SettingsAreCopiedAndTheCallersObjectsLeftIntact) {
  ScratchDir tmp;
  const std::string file = tmp.write("one.h", "x");
  enum class Form { lvalueConstructor, rvalueConstructor, initialize };
  for (Form form : {Form::lvalueConstructor, Form::rvalueConstructor, Form::initialize}) {
    SCOPED_TRACE(static_cast<int>(form));
    std::string path = tmp.path();
    std::vector<std::string> patterns = {"*.h"};
    std::unique_ptr<Conveyor> conveyor;
    switch (form) {
      case Form::lvalueConstructor:
        conveyor = std::make_unique<Conveyor>(path, patterns, false, Sifter::bfs);
        break;
      case Form::rvalueConstructor:
        conveyor =
            std::make_unique<Conveyor>(std::move(path), std::move(patterns), false, Sifter::bfs);
        break;
      case Form::initialize:
        conveyor = std::make_unique<Conveyor>();
        conveyor->initialize(std::move(path), std::move(patterns), false, Sifter::bfs);
        break;
    }
    EXPECT_EQ(path, tmp.path());
    EXPECT_EQ(patterns, std::vector<std::string>{"*.h"});
    path = "/nonexistent";
    patterns.clear();
    conveyor->startBuild();
    EXPECT_EQ(conveyor->getResult(), std::vector<std::string>{file});
  }
}

TEST(ConveyorTest, ConsumersTogetherGetEveryPathExactlyOnce) {
  ScratchDir tmp;
  makeTree(tmp.path(), 400);
  const std::vector<std::string> all = walkAlone(tmp.path(), Sifter::bfs);
  ASSERT_EQ(all.size(), 400u);
  for (int consumers : {1, 4, 15}) {
    SCOPED_TRACE(std::to_string(consumers) + " consumers");
    Conveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
    conveyor.startBuild();
    std::vector<std::string> got = drainConcurrently(conveyor, consumers);
    if (consumers == 1) {
      // A lone consumer never loses a race: paths come in walk order, none empty.
      EXPECT_EQ(got, all);
    }
    EXPECT_EQ(sorted(withoutEmpty(got)), sorted(all));
    EXPECT_FALSE(conveyor.hasMore());
    EXPECT_EQ(conveyor.get(), "");
  }
}

TEST(ConveyorTest, HasMoreIsFalseAsSoonAsAWalkThatFindsNothingEnds) {
  ScratchDir tmp;
  tmp.write("only.txt", "x");
  struct Case {
    const char* name;
    std::string start;
  };
  for (const Case& c : {Case{"no match", tmp.path()}, Case{"missing", tmp.path() + "/nope"}}) {
    SCOPED_TRACE(c.name);
    Conveyor conveyor(std::string(c.start), std::vector<std::string>{"*.h"}, true, Sifter::dfs);
    conveyor.startBuild();
    auto answer = std::async(std::launch::async, [&] { return conveyor.hasMore(); });
    ASSERT_EQ(answer.wait_for(kHangLimit), std::future_status::ready) << "hasMore kept waiting";
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(conveyor.getResult().empty());
    EXPECT_EQ(conveyor.get(), "");
  }
}

TEST(ConveyorTest, BeforeAnyBuild) {
  Conveyor conveyor;
  EXPECT_THROW(conveyor.waitForFinish(), std::future_error);
  EXPECT_THROW(conveyor.hasMore(), std::future_error);
  // Paths saved directly are handed out without a build.
  std::string p = "/x/direct.h";
  static_cast<ISave&>(conveyor).save(p);
  EXPECT_EQ(p, "/x/direct.h");
  EXPECT_TRUE(conveyor.hasMore());
  EXPECT_EQ(conveyor.get(), "/x/direct.h");
}

// getResult lists every queued path in walk order, twice alike, and leaves them for
// the consumers; both orders, and paths saved directly before the build come first.
TEST(ConveyorTest, GetResultListsAndKeepsThePaths) {
  ScratchDir tmp;
  makeTree(tmp.path(), 40);
  for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs}) {
    SCOPED_TRACE(type == Sifter::bfs ? "bfs" : "dfs");
    std::vector<std::string> want = {"/first/by/hand.h"};
    const std::vector<std::string> walked = walkAlone(tmp.path(), type);
    want.insert(want.end(), walked.begin(), walked.end());

    Conveyor conveyor;
    conveyor.initialize(std::string(tmp.path()), {"*.h"}, true, type);
    std::string direct = want.front();
    conveyor.save(direct);
    conveyor.startBuild();
    EXPECT_EQ(conveyor.getResult(), want);
    EXPECT_EQ(conveyor.getResult(), want);
    EXPECT_EQ(drain(conveyor), want);
    EXPECT_TRUE(conveyor.getResult().empty());
  }
}

TEST(ConveyorTest, WaitForFinishMayBeCalledAgain) {
  ScratchDir tmp;
  makeTree(tmp.path(), 20);
  Conveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
  conveyor.startBuild();
  conveyor.waitForFinish();
  auto again = std::async(std::launch::async, [&] { conveyor.waitForFinish(); });
  EXPECT_EQ(again.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(conveyor.getResult().size(), 20u);
}

// A second build adds its paths behind those of the first, with the settings as
// they are when it starts.
TEST(ConveyorTest, SecondBuildQueuesBehindTheFirst) {
  ScratchDir one, two;
  makeTree(one.path(), 12);
  makeTree(two.path(), 7);
  Conveyor conveyor(std::string(one.path()), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
  conveyor.startBuild();
  conveyor.waitForFinish();
  conveyor.setPath(std::string(two.path()));
  conveyor.setType(Sifter::dfs);
  conveyor.setRecursive(false);
  conveyor.setPatterns({"*.txt"});
  conveyor.startBuild();

  std::vector<std::string> want = walkAlone(one.path(), Sifter::bfs);
  FileVectorRepo flat;
  Sifter(std::string(two.path()), std::vector<std::string>{"*.txt"}, false, &flat, Sifter::dfs)
      .startBuild();
  want.insert(want.end(), flat.repoRef().begin(), flat.repoRef().end());
  EXPECT_EQ(conveyor.getResult(), want);
}

// startBuild while a walk is held: the new walk starts, but the call returns only
// once the earlier walk has ended; the queue then holds both walks' paths.
TEST(ConveyorTest, StartBuildWaitsForTheEarlierWalk) {
  ScratchDir tmp;
  tmp.write("only.h", "x");
  GatedConveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, false,
                         Sifter::bfs);
  conveyor.startBuild();
  ASSERT_TRUE(conveyor.arrived(1));
  std::atomic<bool> returned{false};
  std::thread second([&] {
    conveyor.startBuild();
    returned = true;
  });
  EXPECT_TRUE(conveyor.arrived(2)) << "the second walk did not start";
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "startBuild returned while the earlier walk still ran";
  conveyor.openAll();
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
  second.join();
  const std::string only = tmp.path() + "/only.h";
  EXPECT_EQ(conveyor.getResult(), (std::vector<std::string>{only, only}));
}

// Deleting right after startBuild waits for the walk, which still reads the start
// path and the patterns and writes into the queue; a delete that did not wait would
// let the walk use freed memory, which the sanitizer builds report.
TEST(ConveyorTest, DeleteRightAfterStartBuildWaitsForTheWalk) {
  ScratchDir tmp;
  makeTree(tmp.path(), 2000);
  // Long enough that the string lives on the heap.
  const std::string start = tmp.path() + "/./././././././././.";
  for (int round = 0; round < 5; ++round) {
    IGet* source = createConveyor();
    auto* conveyor = static_cast<Conveyor*>(source);
    conveyor->initialize(std::string(start), {"*.*", "*.h"}, true, Sifter::bfs);
    conveyor->startBuild();
    delete source;  // through the interface
  }
}

// A consumer that finds nothing queued while the walk goes on keeps waiting (no
// false answer), and wakes when a path is saved, or with false when the walk ends.
TEST(ConveyorTest, WaitingConsumerWakesOnASaveAndOnTheEnd) {
  ScratchDir tmp;
  tmp.write("a.h", "x");
  tmp.write("sub/b.h", "x");
  GatedConveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true,
                         Sifter::bfs);
  conveyor.startBuild();
  ASSERT_TRUE(conveyor.arrived(1));

  std::mutex mtx;
  std::vector<std::string> got;
  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    while (conveyor.hasMore()) {
      std::string p = conveyor.get();
      std::lock_guard<std::mutex> lock(mtx);
      got.push_back(p);
    }
    ended = true;
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mtx);
    return got.size();
  };
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(ended) << "hasMore gave up while the walk was running";

  conveyor.allow(1);
  EXPECT_TRUE(waitUntil([&] { return count() == 1; })) << "the consumer missed a saved path";
  ASSERT_TRUE(conveyor.arrived(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended);

  conveyor.allow(1);
  EXPECT_TRUE(waitUntil([&] { return ended.load(); })) << "the end of the walk was missed";
  consumer.join();
  EXPECT_EQ(got, walkAlone(tmp.path(), Sifter::bfs));
}

// A path queued while the walk runs is handed out at once, without waiting for more.
TEST(ConveyorTest, HasMoreWithAPathQueuedAnswersWhileTheWalkRuns) {
  ScratchDir tmp;
  tmp.write("a.h", "x");
  tmp.write("b.h", "x");
  GatedConveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, false,
                         Sifter::bfs);
  conveyor.startBuild();
  conveyor.allow(1);
  ASSERT_TRUE(conveyor.arrived(2));  // the first passed, the second is held
  auto answer = std::async(std::launch::async, [&] { return conveyor.hasMore(); });
  ASSERT_EQ(answer.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  std::string first = conveyor.get();
  EXPECT_FALSE(first.empty());
  conveyor.openAll();
  EXPECT_EQ(drain(conveyor).size(), 1u);
}

// The lost race: both consumers were told true for one path; the one that comes
// second gets "" once the walk has ended, and a get while the walk runs waits for
// the next path instead.
TEST(ConveyorTest, GetThatLostTheLastPath) {
  ScratchDir tmp;
  tmp.write("a.h", "x");
  tmp.write("b.h", "x");
  GatedConveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, false,
                         Sifter::bfs);
  conveyor.startBuild();
  conveyor.allow(1);
  ASSERT_TRUE(conveyor.arrived(2));
  EXPECT_TRUE(conveyor.hasMore());  // consumer A
  EXPECT_TRUE(conveyor.hasMore());  // consumer B
  std::string a = conveyor.get();
  EXPECT_FALSE(a.empty());
  auto b = std::async(std::launch::async, [&] { return conveyor.get(); });
  EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout) << "get gave up during the walk";
  conveyor.openAll();
  ASSERT_EQ(b.wait_for(kHangLimit), std::future_status::ready);
  std::string second = b.get();
  EXPECT_EQ(sorted({a, second}), sorted(walkAlone(tmp.path(), Sifter::bfs)));

  // The walk is over and the queue empty: a get that lost returns at once.
  EXPECT_TRUE(waitUntil([&] { return !conveyor.hasMore(); }));
  auto lost = std::async(std::launch::async, [&] { return conveyor.get(); });
  ASSERT_EQ(lost.wait_for(kHangLimit), std::future_status::ready) << "a lost get hung";
  EXPECT_EQ(lost.get(), "");
}

// Many consumers and few paths, many times over: nobody hangs, no path is handed
// out twice, and the empty strings are only what lost races returned.
TEST(ConveyorTest, ManyConsumersFewPathsAllEnd) {
  ScratchDir tmp;
  makeTree(tmp.path(), 3);
  const std::vector<std::string> all = sorted(walkAlone(tmp.path(), Sifter::bfs));
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Conveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
    conveyor.startBuild();
    std::vector<std::string> got = drainConcurrently(conveyor, 12);
    ASSERT_EQ(sorted(withoutEmpty(got)), all);
    EXPECT_EQ(conveyor.get(), "");
  }
}

// A walk that ends by an exception counts as ended: waiting consumers get false,
// waitForFinish and getResult return normally with what was queued before.
TEST(ConveyorTest, WalkEndedByAnExceptionReleasesTheConsumers) {
  ScratchDir tmp;
  makeTree(tmp.path(), 10);
  GatedConveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true,
                         Sifter::bfs);
  conveyor.startBuild();
  conveyor.allow(2);
  ASSERT_TRUE(conveyor.arrived(3));
  std::vector<std::string> got;
  auto consumer = std::async(std::launch::async, [&] {
    got.push_back(conveyor.get());
    got.push_back(conveyor.get());
    return conveyor.hasMore();
  });
  EXPECT_EQ(consumer.wait_for(100ms), std::future_status::timeout);
  conveyor.fail();
  ASSERT_EQ(consumer.wait_for(kHangLimit), std::future_status::ready) << "consumer left waiting";
  EXPECT_FALSE(consumer.get());
  conveyor.waitForFinish();
  EXPECT_TRUE(conveyor.getResult().empty());
  const std::vector<std::string> walked = walkAlone(tmp.path(), Sifter::bfs);
  EXPECT_EQ(got, std::vector<std::string>(walked.begin(), walked.begin() + 2));
}

// A Conveyor whose save throws at its 100th path: the walk ends there.
class BreaksAtTheHundredth : public Conveyor {
 public:
  using Conveyor::Conveyor;
  bool savesEachPath() const override { return true; }
  void save(std::string& file) override {
    if (++saves_ == 100) throw std::runtime_error("sink broke");
    Conveyor::save(file);
  }

 private:
  std::atomic<int> saves_{0};
};

// A sink for the error entries that any thread may save into.
class Entries : public ISave {
 public:
  void save(std::string& entry) override {
    std::lock_guard<std::mutex> lock(mtx_);
    list_.push_back(entry);
  }
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(mtx_);
    return list_;
  }

 private:
  std::mutex mtx_;
  std::vector<std::string> list_;
};

// The exception that ends a walk is not lost: one entry with no path in the error
// sink, walkFailed() answers true, and every consumer ends with the 99 paths queued
// before it, at one consumer and at fifteen.
TEST(ConveyorTest, AnExceptionThatEndsTheWalkIsOneEntryAndTheWalkCountsAsFailed) {
  ScratchDir tmp;
  makeTree(tmp.path(), 300);
  for (int consumers : {1, 15}) {
    SCOPED_TRACE(std::to_string(consumers) + " consumers");
    Entries errors;
    BreaksAtTheHundredth conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true,
                                  Sifter::bfs);
    conveyor.setErrorOut(&errors);
    EXPECT_FALSE(conveyor.walkFailed());
    conveyor.startBuild();
    std::atomic<int> got{0};
    ASSERT_TRUE(finishWithin("consumers of a failed walk", [&] {
      std::vector<std::thread> pool;
      for (int i = 0; i < consumers; ++i)
        pool.emplace_back([&] {
          while (conveyor.hasMore())
            if (!conveyor.get().empty()) ++got;
        });
      for (auto& t : pool) t.join();
    }));
    conveyor.waitForFinish();
    EXPECT_TRUE(conveyor.walkFailed());
    EXPECT_EQ(got, 99);
    EXPECT_EQ(errors.list(), std::vector<std::string>{"the walk stopped: sink broke"});
  }
}

// A stop request ends every consumer, waiting or not, and hands out nothing more;
// the walk ends too, so waitForFinish returns.
TEST(ConveyorTest, StopRequestEndsTheConsumersAndTheWalk) {
  ScratchDir tmp;
  makeTree(tmp.path(), 40);
  GatedConveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true,
                         Sifter::bfs);
  conveyor.startBuild();
  conveyor.allow(1);
  ASSERT_TRUE(conveyor.arrived(2));  // one path queued, the walk held at the next
  ASSERT_TRUE(conveyor.hasMore());
  EXPECT_FALSE(conveyor.get().empty());
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return conveyor.hasMore(); }));
  EXPECT_FALSE(conveyor.stopRequested());
  conveyor.requestStop();
  EXPECT_TRUE(conveyor.stopRequested());
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
  EXPECT_FALSE(conveyor.hasMore());
  EXPECT_EQ(conveyor.get(), "");
  conveyor.openAll();
  ASSERT_TRUE(finishWithin("the stopped walk", [&] { conveyor.waitForFinish(); }));
}

// More paths than the queue's budget: with nobody taking, the walk stops waiting
// for room and getResult has every path in walk order; consumers that take a few
// paths and stop neither hang the walk nor the destructor.
class LargerThanTheQueueBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new ScratchDir;
    for (int d = 0; d < 24; ++d)
      for (int f = 0; f < 1000; ++f)
        writeFile(tmp_->path() + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".h", "");
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static ScratchDir* tmp_;
};

ScratchDir* LargerThanTheQueueBudget::tmp_ = nullptr;

TEST_F(LargerThanTheQueueBudget, GetResultWithoutConsumersHasEveryPath) {
  const std::vector<std::string> want = walkAlone(tmp_->path(), Sifter::bfs);
  ASSERT_GT(want.size(), Conveyor::kQueuedPaths);
  Conveyor conveyor(std::string(tmp_->path()), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
  conveyor.startBuild();
  auto result = std::async(std::launch::async, [&] { return conveyor.getResult(); });
  ASSERT_EQ(result.wait_for(kHangLimit), std::future_status::ready) << "the walk waited for room";
  EXPECT_EQ(result.get(), want);
}

TEST_F(LargerThanTheQueueBudget, ConsumersThatStopEarlyHangNothing) {
  for (int consumers : {1, 4}) {
    SCOPED_TRACE(std::to_string(consumers) + " consumers");
    auto run = std::async(std::launch::async, [&] {
      Conveyor conveyor(std::string(tmp_->path()), std::vector<std::string>{"*.h"}, true,
                        Sifter::dfs);
      conveyor.startBuild();
      std::vector<std::thread> threads;
      for (int k = 0; k < consumers; ++k)
        threads.emplace_back([&] {
          for (int taken = 0; taken < 5 && conveyor.hasMore(); ++taken) conveyor.get();
        });
      for (std::thread& t : threads) t.join();
      // The destructor runs with the walk still going and the queue over its budget.
    });
    ASSERT_EQ(run.wait_for(kHangLimit), std::future_status::ready)
        << "the walk or the destructor hung";
  }
}

// Positions: each path comes with its index in the walk's order, whichever of many
// consumers takes it, for both orders; paths saved directly before the build count
// first; plain get() and getPositioned share one count; getResult puts paths back
// without moving their positions; nothing left gives "" at kNoPosition. The progress
// counts follow.
TEST(ConveyorTest, GetPositionedHandsOutEachPathWithItsWalkPosition) {
  ScratchDir tmp;
  makeTree(tmp.path(), 300);
  for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs}) {
    for (int consumers : {1, 8}) {
      SCOPED_TRACE(std::string(type == Sifter::bfs ? "bfs, " : "dfs, ") +
                   std::to_string(consumers) + " consumers");
      std::vector<std::string> want = {"/by/hand.h"};
      const std::vector<std::string> walked = walkAlone(tmp.path(), type);
      want.insert(want.end(), walked.begin(), walked.end());

      Conveyor conveyor;
      conveyor.initialize(std::string(tmp.path()), {"*.h"}, true, type);
      std::string direct = want.front();
      conveyor.save(direct);
      EXPECT_EQ(conveyor.queuedCount(), 1u);
      conveyor.startBuild();
      // Two plain gets first, then getResult, then positioned consumers.
      IGet& plain = conveyor;
      ASSERT_TRUE(plain.hasMore());
      EXPECT_EQ(plain.get(), want[0]);
      ASSERT_TRUE(plain.hasMore());
      EXPECT_EQ(plain.get(), want[1]);
      EXPECT_EQ(conveyor.getResult().size(), want.size() - 2);
      EXPECT_EQ(conveyor.queuedCount(), want.size());
      EXPECT_EQ(conveyor.handedOutCount(), 2u);

      std::mutex mtx;
      std::map<std::uint64_t, std::string> byPosition;
      std::vector<std::thread> threads;
      for (int k = 0; k < consumers; ++k)
        threads.emplace_back([&] {
          std::uint64_t position = 0;
          while (conveyor.hasMore()) {
            std::string path = conveyor.getPositioned(position);
            if (path.empty()) {
              EXPECT_EQ(position, Conveyor::kNoPosition);
              continue;
            }
            std::lock_guard<std::mutex> lock(mtx);
            EXPECT_TRUE(byPosition.emplace(position, path).second) << "position twice: " << path;
          }
        });
      for (std::thread& t : threads) t.join();
      ASSERT_EQ(byPosition.size(), want.size() - 2);
      for (const auto& [position, path] : byPosition) {
        ASSERT_LT(position, want.size());
        EXPECT_EQ(path, want[position]) << "at " << position;
      }
      EXPECT_EQ(byPosition.begin()->first, 2u);
      std::uint64_t position = 0;
      EXPECT_EQ(conveyor.getPositioned(position), "");
      EXPECT_EQ(position, Conveyor::kNoPosition);
      EXPECT_EQ(conveyor.queuedCount(), want.size());
      EXPECT_EQ(conveyor.handedOutCount(), want.size());
    }
  }
}

// The feed is found from an IGet the way consumers look for it, with its jobs.
TEST(ConveyorTest, FeedIsFoundThroughIGet) {
  std::unique_ptr<IGet> source(createConveyor());
  IFeed* feed = dynamic_cast<IFeed*>(source.get());
  ASSERT_NE(feed, nullptr);
  EXPECT_NE(feed->jobs(), nullptr);
}

// On a tree taken as latency-bound, files are opened ahead of the consumers at any
// depth, one included; and each walk of one Conveyor is probed anew, with the
// threshold set when it starts: a walk taken as local after one taken as
// latency-bound opens nothing ahead, and the next latency-bound one opens ahead again.
// A walk that opens ahead ends, and its helpers hold `depth` files open (seen at the
// descriptor gate), before a consumer takes anything, so that the opens ahead do not
// race the consumer.
TEST(ConveyorTest, EachWalkIsProbedAndOpensAheadAtAnyDepth) {
  ScratchDir tmp;
  makeTree(tmp.path(), 20);
  FileSystem::DescriptorGate& gate = FileSystem::DescriptorGate::instance();
  struct Walk {
    std::chrono::nanoseconds threshold;
    bool ahead;
  };
  const Walk remote{std::chrono::nanoseconds(0), true};
  const Walk local{std::chrono::hours(1), false};
  struct Case {
    int depth;
    std::vector<Walk> walks;
  };
  for (const Case& c : {Case{1, {remote}}, Case{8, {remote, local, remote}}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    Conveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
    conveyor.setIoDepth(c.depth);
    for (size_t w = 0; w < c.walks.size(); ++w) {
      SCOPED_TRACE("walk " + std::to_string(w));
      conveyor.setLatencyThreshold(c.walks[w].threshold);
      const std::int64_t before = gate.shortOpen();
      const std::uint64_t counted = conveyor.openedAheadCount();
      conveyor.startBuild();
      conveyor.waitForFinish();
      if (c.walks[w].ahead) {
        EXPECT_TRUE(waitUntil([&] { return gate.shortOpen() - before == c.depth; }))
            << "the helpers hold " << gate.shortOpen() - before;
      }
      EXPECT_EQ(withoutEmpty(drain(conveyor)).size(), 20u);
      EXPECT_EQ(conveyor.openedAheadCount() > counted, c.walks[w].ahead)
          << conveyor.openedAheadCount() - counted << " opened ahead";
    }
  }
}

// ---------------------------------------------------------------------------
// Holds and jobs (IJobs).

// Runs each piece once, counting, and remembers the threads that ran them.
class CountingJob : public IJobs::Job {
 public:
  explicit CountingJob(size_t pieces) : runs_(pieces) {}
  void run(size_t piece, IJobs::Context* /*runner*/) noexcept override {
    runs_[piece].fetch_add(1);
    std::lock_guard<std::mutex> lock(mtx_);
    threads_.push_back(std::this_thread::get_id());
  }
  bool exactlyOnce() const {
    return std::all_of(runs_.begin(), runs_.end(), [](const auto& r) { return r.load() == 1; });
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return threads_;
  }

 private:
  std::vector<std::atomic<int>> runs_;
  mutable std::mutex mtx_;
  std::vector<std::thread::id> threads_;
};

// A consumer that holds the last path keeps the others in hasMore() after the walk
// has ended: the pieces it posts are run there, by them, and they leave only once it
// ends the lease's hold. Positions come as from getPositioned; a next() with nothing
// left holds nothing.
TEST(ConveyorTest, HoldKeepsTheOthersForTheJobsOfItsPath) {
  ScratchDir tmp;
  tmp.write("only.h", "x");
  Conveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, false, Sifter::bfs);
  conveyor.startBuild();
  conveyor.waitForFinish();
  ASSERT_TRUE(conveyor.hasMore());
  FileSystem::Lease lease;
  ASSERT_TRUE(conveyor.next(lease));
  EXPECT_EQ(lease.path, tmp.file("only.h"));
  EXPECT_EQ(lease.position, 0u);
  EXPECT_TRUE(lease.held());

  std::atomic<int> left{0};
  std::vector<std::thread> others;
  for (int k = 0; k < 3; ++k)
    others.emplace_back([&] {
      while (conveyor.hasMore()) conveyor.get();
      left.fetch_add(1);
    });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(left.load(), 0) << "a consumer left while a path was held";

  CountingJob job(200);
  conveyor.post(job, 200);
  // Let the others take pieces before the poster runs the rest itself.
  EXPECT_TRUE(waitUntil([&] { return !job.threads().empty(); })) << "nobody ran a piece";
  conveyor.finish(job);
  EXPECT_TRUE(job.exactlyOnce());
  const std::vector<std::thread::id> ran = job.threads();
  EXPECT_TRUE(std::any_of(ran.begin(), ran.end(), [&](std::thread::id t) {
    return t != std::this_thread::get_id();
  })) << "no piece ran on another consumer";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(left.load(), 0) << "a consumer left before the release";

  lease.releaseHold();
  finishWithin("the other consumers", [&] {
    for (std::thread& t : others) t.join();
  });
  EXPECT_EQ(left.load(), 3);
  EXPECT_FALSE(conveyor.hasMore());
  EXPECT_FALSE(conveyor.next(lease));
  EXPECT_EQ(lease.position, Conveyor::kNoPosition);
  EXPECT_FALSE(lease.held());
}

// Jobs posted while the walk runs and paths keep coming: consumers take pieces
// between paths; every piece runs once and every path is handed out once.
TEST(ConveyorTest, JobsBetweenPathsDuringTheWalk) {
  ScratchDir tmp;
  makeTree(tmp.path(), 400);
  const std::vector<std::string> all = sorted(walkAlone(tmp.path(), Sifter::bfs));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Conveyor conveyor(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true, Sifter::bfs);
    conveyor.startBuild();
    std::mutex mtx;
    std::vector<std::string> got;
    std::atomic<int> bad{0};
    std::vector<std::thread> consumers;
    for (int k = 0; k < 8; ++k)
      consumers.emplace_back([&, k] {
        int n = 0;
        FileSystem::Lease lease;
        while (conveyor.next(lease)) {
          if (++n % 7 == k % 7) {
            CountingJob job(1 + static_cast<size_t>(n % 13));
            conveyor.post(job, 1 + static_cast<size_t>(n % 13));
            conveyor.finish(job);
            if (!job.exactlyOnce()) bad.fetch_add(1);
          }
          lease.releaseHold();
          std::lock_guard<std::mutex> lock(mtx);
          got.push_back(lease.path);
        }
      });
    finishWithin("the consumers", [&] {
      for (std::thread& t : consumers) t.join();
    });
    EXPECT_EQ(sorted(got), all);
    EXPECT_EQ(bad.load(), 0);
  }
}

}  // namespace
