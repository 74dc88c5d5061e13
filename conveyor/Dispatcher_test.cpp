#include "conveyor/Dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Deadline.h"

namespace {

using namespace std::chrono_literals;
using swarmtest::waitUntil;

// A read-ahead client for a dispatcher that runs no walk.
class NoWalk : public ReadAhead::Client {
 public:
  void saveBatch(std::vector<std::string>& paths) override { paths.clear(); }
  void wakeHelper() override {}
  std::uint64_t nextPosition() override { return 0; }
};

// A queue, a dispatcher over it with a small room budget, and one walk announced.
struct Rig {
  explicit Rig(size_t items = 4, std::chrono::milliseconds idle = 50ms)
      : readAhead(&client),
        dispatcher(queue, readAhead, {items, 1 << 20, idle},
                   FileSystem::DescriptorGate::instance()) {
    dispatcher.walkStarted();
  }
  void put(int n) {
    std::vector<std::string> batch;
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      batch.push_back("p" + std::to_string(next++));
      bytes += batch.back().size();
    }
    queue.enQAll(batch);
    dispatcher.added(static_cast<size_t>(n), bytes);
  }
  NoWalk client;
  ReadAhead readAhead;
  BlockingQueue<std::string> queue;
  Dispatcher dispatcher;
  int next = 0;
};

// Consumers that sleep in hasMore come back for paths, for the end of the walk and
// for a stop; what they come back with says which.
TEST(DispatcherTest, SleepersWakeForPathsTheEndAndAStop) {
  enum class Event { paths, walkEnds, stop };
  for (Event event : {Event::paths, Event::walkEnds, Event::stop}) {
    SCOPED_TRACE(static_cast<int>(event));
    Rig rig;
    constexpr int kSleepers = 6;
    std::atomic<int> yes{0}, no{0}, later{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
      sleepers.emplace_back([&] {
        std::string path;
        std::uint64_t position = 0;
        if (rig.dispatcher.take(path, position, false))
          ++yes;
        else
          ++no;
        // Finish the item, then ask again: after the event everyone ends.
        while (rig.dispatcher.hasMore())
          if (rig.dispatcher.take(path, position, false)) ++later;
      });
    switch (event) {
      case Event::paths:
        rig.put(kSleepers);
        ASSERT_TRUE(waitUntil([&] { return yes + later == kSleepers; }));
        rig.dispatcher.walkEnded();
        break;
      case Event::walkEnds:
        rig.dispatcher.walkEnded();
        break;
      case Event::stop:
        rig.dispatcher.requestStop();
        break;
    }
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(yes + later, event == Event::paths ? kSleepers : 0);
    EXPECT_EQ(yes + no, kSleepers);
  }
}

// While a consumer holds a path, hasMore does not answer false, even with the walk
// over and nothing queued; the release lets every sleeper end.
TEST(DispatcherTest, AHoldKeepsTheOthersUntilItsRelease) {
  Rig rig;
  rig.put(1);
  std::string path;
  std::uint64_t position = 0;
  ASSERT_TRUE(rig.dispatcher.take(path, position, true));
  rig.dispatcher.walkEnded();
  std::atomic<bool> ended{false};
  std::thread other([&] {
    EXPECT_FALSE(rig.dispatcher.hasMore());
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended) << "hasMore answered while a path was held";
  rig.dispatcher.release();
  other.join();
  EXPECT_TRUE(ended);
}

// A lone consumer asks whether the search is over just as the last paths come: the
// walk's last batch and the walk's end, or a path saved directly with no walk
// running, fall between the counts that it reads. It still takes the path.
TEST(DispatcherTest, PathsThatComeWhileALoneConsumerLooksAreTaken) {
  enum class Late { lastBatchAndEnd, directSave };
  for (Late late : {Late::lastBatchAndEnd, Late::directSave}) {
    SCOPED_TRACE(late == Late::lastBatchAndEnd ? "the walk's last batch" : "a direct save");
    Rig rig;
    if (late == Late::directSave) rig.dispatcher.walkEnded();
    bool done = false;
    rig.dispatcher.setOverHook([&] {
      if (std::exchange(done, true)) return;
      if (late == Late::lastBatchAndEnd) {
        rig.put(1);
        rig.dispatcher.walkEnded();
      } else {
        rig.dispatcher.sending();
        rig.queue.enQ(std::string("direct"));
        rig.dispatcher.sent(6);
      }
    });
    std::string path;
    std::uint64_t position = 0;
    const bool took = rig.dispatcher.take(path, position, false);
    EXPECT_TRUE(done);
    EXPECT_TRUE(took) << "ended with a path queued";
    if (!took) continue;
    EXPECT_EQ(path, late == Late::lastBatchAndEnd ? "p0" : "direct");
    EXPECT_EQ(position, 0u);
    EXPECT_FALSE(rig.dispatcher.hasMore());
  }
}

// The settled mark: positions below it were handed out and finished. Steps of one
// or two consumers taking and finishing, in a table.
TEST(DispatcherTest, SettledBelowCountsFinishedPositionsOnly) {
  Rig rig;
  rig.put(5);
  std::string path;
  std::uint64_t pos = 0;
  EXPECT_EQ(rig.dispatcher.settledBelow(), 0u);
  ASSERT_TRUE(rig.dispatcher.take(path, pos, false));  // 0, this thread
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(rig.dispatcher.settledBelow(), 0u);  // 0 is busy
  std::atomic<int> step{0};
  std::thread other([&] {
    std::string p;
    std::uint64_t at = 0;
    EXPECT_TRUE(rig.dispatcher.take(p, at, false));  // 1
    EXPECT_EQ(at, 1u);
    step = 1;
    while (step != 2) std::this_thread::yield();
    EXPECT_TRUE(rig.dispatcher.hasMore());  // finishes 1
    step = 3;
    while (step != 4) std::this_thread::yield();
    // Ends without another call: a thread that leaves keeps its last item busy
    // until it calls again, so it finishes it here.
    EXPECT_TRUE(rig.dispatcher.take(p, at, false));  // 3
    EXPECT_TRUE(rig.dispatcher.take(p, at, false));  // finishes 3, takes 4
    step = 5;
  });
  while (step != 1) std::this_thread::yield();
  EXPECT_EQ(rig.dispatcher.settledBelow(), 0u);
  ASSERT_TRUE(rig.dispatcher.take(path, pos, false));  // finishes 0, takes 2
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(rig.dispatcher.settledBelow(), 1u);  // 1 still busy
  step = 2;
  while (step != 3) std::this_thread::yield();
  EXPECT_EQ(rig.dispatcher.settledBelow(), 2u);  // 2 busy here
  step = 4;
  while (step != 5) std::this_thread::yield();
  other.join();
  EXPECT_EQ(rig.dispatcher.settledBelow(), 2u);  // 2 here, 4 there
  rig.dispatcher.walkEnded();
  EXPECT_FALSE(rig.dispatcher.hasMore());        // finishes 2
  EXPECT_EQ(rig.dispatcher.settledBelow(), 4u);  // 4 is still the other thread's
}

// The room wait: the walk waits while the queue is over budget and a consumer is
// busy with a path, also past the idle period, and goes on once half is free; with
// no consumer at all it goes on after one idle period, and from then on does not
// wait until somebody takes.
TEST(DispatcherTest, RoomWaitHoldsWhileAConsumerIsBusyAndNotWithoutOne) {
  {
    Rig rig(4, 20ms);
    rig.put(1);
    std::string path;
    std::uint64_t pos = 0;
    ASSERT_TRUE(rig.dispatcher.take(path, pos, false));  // busy from now on
    rig.put(6);
    std::atomic<bool> through{false};
    std::thread walk([&] {
      rig.dispatcher.waitForRoom();
      through = true;
    });
    ASSERT_TRUE(waitUntil([&] { return rig.dispatcher.waitingForRoom(); }));
    std::this_thread::sleep_for(100ms);  // five idle periods
    EXPECT_FALSE(through) << "the walk went on while a consumer was busy";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.dispatcher.take(path, pos, false));
    EXPECT_FALSE(through) << "went on before half of the budget was free";
    ASSERT_TRUE(rig.dispatcher.take(path, pos, false));  // 2 left: half of 4
    walk.join();
    EXPECT_TRUE(through);
  }
  {
    Rig rig(4, 20ms);
    rig.put(6);
    rig.dispatcher.waitForRoom();  // nobody at all: gives up after one idle period
    rig.put(6);
    rig.dispatcher.waitForRoom();  // still nobody took: no wait
    EXPECT_FALSE(rig.dispatcher.waitingForRoom());
  }
}

// A stop ends a room wait and every later one. The idle period is longer than the
// hang limit, so that the wait ends by the stop's wake-up and not by a timeout that
// would look again (else a stopped search writes none of what it still owes).
TEST(DispatcherTest, StopEndsTheRoomWait) {
  Rig rig(4, std::chrono::duration_cast<std::chrono::milliseconds>(2 * swarmtest::kHangLimit));
  rig.put(1);
  std::string path;
  std::uint64_t pos = 0;
  ASSERT_TRUE(rig.dispatcher.take(path, pos, false));
  rig.put(6);
  std::thread walk([&] { rig.dispatcher.waitForRoom(); });
  ASSERT_TRUE(waitUntil([&] { return rig.dispatcher.waitingForRoom(); }));
  rig.dispatcher.requestStop();
  EXPECT_TRUE(swarmtest::finishWithin(
      "the room wait after a stop", [&] { walk.join(); }, [&] { rig.dispatcher.endRoomWaits(); }));
  rig.dispatcher.waitForRoom();
  EXPECT_FALSE(rig.dispatcher.hasMore());
}

// k new paths wake at most k sleepers: one batch of one path brings one sleeper back.
TEST(DispatcherTest, OnePathWakesOneSleeper) {
  Rig rig;
  constexpr int kSleepers = 8;
  std::atomic<int> back{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i)
    sleepers.emplace_back([&] {
      if (rig.dispatcher.hasMore()) ++back;
    });
  ASSERT_TRUE(waitUntil([&] { return rig.dispatcher.sleepers() == kSleepers; }));
  rig.put(1);
  ASSERT_TRUE(waitUntil([&] { return back == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(back, 1);
  EXPECT_EQ(rig.dispatcher.sleepers(), kSleepers - 1);
  rig.dispatcher.requestStop();
  for (auto& t : sleepers) t.join();
}

// A consumer that takes a path and leaves paths behind wakes the next sleeper, and
// so does one that claims a piece and leaves pieces behind: a batch of three paths,
// or a job of three pieces, reaches three sleepers although it woke only one. Each
// of them keeps what it took until all three have one.
TEST(DispatcherTest, WhoLeavesWorkBehindWakesTheNextSleeper) {
  class Gate final : public IJobs::Job {
   public:
    void run(size_t, IJobs::Context*) noexcept override {
      ++started;
      while (started < 3) std::this_thread::yield();
    }
    std::atomic<int> started{0};
  };
  for (bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "pieces" : "paths");
    Rig rig;
    constexpr int kSleepers = 8;
    std::atomic<int> took{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
      sleepers.emplace_back([&] {
        std::string path;
        std::uint64_t position = 0;
        while (rig.dispatcher.take(path, position, false)) {
          ++took;
          while (took < 3) std::this_thread::yield();
        }
      });
    ASSERT_TRUE(waitUntil([&] { return rig.dispatcher.sleepers() == kSleepers; }));
    Gate job;
    if (pieces) {
      rig.dispatcher.post(job, 3);
      ASSERT_TRUE(waitUntil([&] { return job.started == 3; })) << "a piece waited for nobody";
      rig.dispatcher.finish(job);
    } else {
      rig.put(3);
      ASSERT_TRUE(waitUntil([&] { return took == 3; })) << "a path waited for nobody";
    }
    rig.dispatcher.walkEnded();
    for (auto& t : sleepers) t.join();
  }
}

}  // namespace

// The schedule in both regimes, on one consumer whose every look is seen: a lister that
// counts the directories it lists, and an over hook that queues paths just as the
// consumer finds nothing and would sleep. While the walk is the limit (at the start, and
// after a consumer found nothing, for kWalkBoundTakes paths, while the queue is short)
// each path is taken after exactly one listing; with a long queue, or once that many
// paths went with nobody idle, paths go first and directories wait.
TEST(DispatcherSchedule, ListsBeforeEachPathOnlyWhileTheWalkIsTheLimit) {
  constexpr int kBound = static_cast<int>(Dispatcher::kWalkBoundTakes);
  constexpr int kLong = static_cast<int>(Dispatcher::kWalkBoundQueue);
  Rig rig(1 << 20);
  int directories = 0;  // waiting to be listed
  std::vector<std::string> events;
  rig.dispatcher.setLister([&] {
    if (directories == 0) return false;
    --directories;
    events.push_back("list");
    return true;
  });
  int refill = 0;  // paths the over hook queues, once, when the consumer finds nothing
  rig.dispatcher.setOverHook([&] {
    if (refill == 0) return;
    rig.put(std::exchange(refill, 0));
    directories = 1000;
  });
  int taken = 0;
  auto takeAll = [&](int n) {
    std::string path;
    std::uint64_t position = 0;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(rig.dispatcher.take(path, position, false));
      events.push_back("take");
      ++taken;
    }
  };
  // Paths that come one at a time and go at once: the queue stays short.
  auto oneByOne = [&](int n) {
    for (int i = 0; i < n; ++i) {
      rig.put(1);
      takeAll(1);
    }
  };
  auto listings = [&] {
    const auto n = std::count(events.begin(), events.end(), "list");
    events.clear();
    return n;
  };
  using Events = std::vector<std::string>;

  // At the start the walk's first paths are awaited: a listing before each path.
  rig.put(3);
  directories = 2;
  takeAll(3);
  EXPECT_EQ(events, (Events{"list", "take", "list", "take", "take"}));
  events.clear();
  // A long queue: the walk is ahead, paths first.
  rig.put(kLong + 1);
  directories = 5;
  takeAll(2);
  EXPECT_EQ(events, (Events{"take", "take"})) << "listed with a long queue";
  events.clear();
  takeAll(kLong - 1);  // the queue empty again
  listings();
  // kBound paths with nobody idle: the searchers are the limit, though the queue is
  // short.
  directories = 0;
  oneByOne(kBound - taken);
  events.clear();
  directories = 5;
  oneByOne(3);
  EXPECT_EQ(listings(), 0) << "listed while the searchers were the limit";
  EXPECT_EQ(directories, 5);

  // The queue runs dry and the consumer finds nothing (the hook queues paths just
  // then): the walk is the limit again, one listing per path, not more.
  directories = 0;
  refill = 2;
  takeAll(2);
  EXPECT_EQ(events, (Events{"list", "take", "list", "take"}));
  events.clear();
  oneByOne(kBound - 2);
  EXPECT_EQ(listings(), kBound - 2);
  // kBound paths since it found nothing: paths first again.
  oneByOne(2);
  EXPECT_EQ(listings(), 0) << "still listing first after kWalkBoundTakes paths";
}
