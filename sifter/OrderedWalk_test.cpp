#include "sifter/OrderedWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/FileSystem.h"
#include "sifter/JobLists.h"
#include "sifter/Sifter.h"
#include "sifter/WalkNode.h"
#include "sifter/WalkSeams.h"
#include "tests/support/Deadline.h"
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

// Walks `root` with `sink` as the result sink, and with `helpers` as the read-ahead
// when given.
void walkInto(const std::string& root, Sink& sink, Sifter::SearchType order,
              ReadAhead* helpers = nullptr, ISave* errors = nullptr,
              std::vector<std::string> patterns = {"*.txt"},
              const std::atomic<bool>* stop = nullptr) {
  Sifter sifter(std::string(root), std::move(patterns), true, &sink, order);
  sifter.setErrorOut(errors).setReadAhead(helpers).setStop(stop).startBuild();
}

// The descriptors open in this process.
int openDescriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

// Clears the walk's test seams after each test.
class WalkSeams : public ::testing::Test {
 protected:
  void TearDown() override { finder::setWalkHooks({}); }
};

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

// Helpers list the directories the walk has found ahead of it, as long as the window
// has room: at most its number of directories, and none once the bytes listed ahead
// reach its bytes: those of the matches' paths and of the names of the subdirectories
// found. Here one helper lists while the committer saves the start's batch, so
// nothing listed ahead is reached meanwhile. What was listed ahead is freed.
TEST(ReadAheadWindow, HelpersListAheadUpToTheWindowInDirectoriesOrInBytes) {
  const std::string subdirName(100, 's');  // and a digit
  struct Row {
    const char* name;
    int subdirs;  // of each directory listed ahead, empty
    int window;
    // The window's bytes: so many matches' paths and these bytes; none: the default.
    int paths;
    size_t extraBytes;
    int listed;
  };
  const size_t subdirBytes = 10 * (subdirName.size() + 2);
  for (const Row& row :
       {Row{"directories", 0, 5, 0, 0, 5}, Row{"bytes of matches", 0, ReadAhead::kWindow, 2, 1, 3},
        Row{"bytes of subdirectory names", 10, ReadAhead::kWindow, 1, subdirBytes, 1}}) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    tmp.write("r.txt", "x");
    for (int i = 10; i < 60; ++i) {
      const std::string dir = "d" + std::to_string(i) + "/";
      tmp.write(dir + "f.txt", "x");
      for (int j = 0; j < row.subdirs; ++j) tmp.mkdir(dir + subdirName + std::to_string(j));
    }
    const size_t pathBytes = (tmp.path() + "/d10/f.txt").size();
    const size_t windowBytes =
        row.paths == 0 ? ReadAhead::kWindowBytes : row.paths * pathBytes + row.extraBytes;
    Sink sink;
    ReadAhead helpers(&sink, row.window, windowBytes);
    int listed = 0;
    sink.onSave = [&] {
      if (sink.batches == 1)
        std::thread([&] {
          while (helpers.helpOnce()) ++listed;
        }).join();
    };
    walkInto(tmp.path(), sink, Sifter::bfs, &helpers);
    EXPECT_EQ(listed, row.listed);
    EXPECT_EQ(sink.saved.size(), 51u);
    EXPECT_EQ(finder::liveWalkNodes(), 0);
  }
}

// ---------------------------------------------------------------------------
// A listing that runs out of memory

enum class FailAt { opening, lastEntry, subdirectoryEntry };

// The directory whose listing fails, ending in "/", and where.
std::string failingDir;
FailAt failAt = FailAt::opening;
int entriesSeen = 0;
constexpr int kFailingDirEntries = 4;  // a.txt b.h c.h sub

void failBeforeListing(const std::string& dir, unsigned) {
  if (failAt == FailAt::opening && dir == failingDir) throw std::bad_alloc();
}

void failBeforeEntry(const std::string& dir, std::string_view entry) {
  if (dir != failingDir) return;
  ++entriesSeen;
  if ((failAt == FailAt::lastEntry && entriesSeen == kFailingDirEntries) ||
      (failAt == FailAt::subdirectoryEntry && entry == "sub"))
    throw std::bad_alloc();
}

// A listing that fails for lack of memory at any step, on the committer or on a
// helper, ends as a listed directory (nobody waits for it forever), and the walk
// ends there with std::bad_alloc, after the matches before it and with none of the
// failed directory's, every node freed: a walk without memory gives no result as
// if it were complete.
TEST_F(WalkSeams, ListingThatRunsOutOfMemoryEndsTheWalkThere) {
  ScratchDir tmp;
  tmp.write("r.txt", "x");
  for (const char* rel :
       {"p/a.txt", "p/b.h", "p/c.h", "p/sub/s.txt", "q/a.txt", "q/b.h", "q/c.h", "q/sub/s.txt"})
    tmp.write(rel, "x");
  // The first subdirectory in walk order fails; the second is listed after it.
  const std::vector<std::string> order = FileSystem::Directory::getDirectories(tmp.path());
  ASSERT_EQ(order.size(), 2u);
  failingDir = tmp.path() + "/" + order[0] + "/";
  const std::string second = tmp.path() + "/" + order[1] + "/";
  finder::setWalkHooks({nullptr, &failBeforeListing, &failBeforeEntry});
  struct Row {
    const char* name;
    FailAt at;
  };
  for (const Row& row : {Row{"opening", FailAt::opening}, Row{"last entry", FailAt::lastEntry},
                         Row{"subdirectory entry", FailAt::subdirectoryEntry}}) {
    for (bool onHelper : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (onHelper ? ", on a helper" : ", on the committer"));
      failAt = row.at;
      entriesSeen = 0;
      Sink sink;
      FileVectorRepo errors;
      ReadAhead helpers(&sink);
      std::vector<bool> listed;
      // Once the start is committed, one helper lists both subdirectories, the
      // failing one first; the committer then only takes their listings.
      if (onHelper)
        sink.onSave = [&] {
          if (sink.batches == 1)
            std::thread([&] {
              for (int i = 0; i < 2; ++i) listed.push_back(helpers.helpOnce());
            }).join();
        };
      bool threw = false;
      ASSERT_TRUE(swarmtest::finishWithin("walk", [&] {
        try {
          walkInto(tmp.path(), sink, Sifter::bfs, onHelper ? &helpers : nullptr, &errors,
                   {"*.txt", "*.h"});
        } catch (const std::bad_alloc&) { threw = true; }
      }));
      EXPECT_TRUE(threw);
      if (onHelper) { EXPECT_EQ(listed, (std::vector<bool>{true, true})); }
      EXPECT_EQ(sink.saved, std::vector<std::string>{tmp.path() + "/r.txt"});
      EXPECT_TRUE(errors.repoRef().empty());
      EXPECT_EQ(finder::liveWalkNodes(), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// More helpers than job lists

// Helpers inside a listing, each held there until the committer lets them go.
struct Gate {
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<unsigned> slots;  // of the helpers that arrived
  bool open = false;
} gate;

// A slot past the job lists would be used at once, outside the walk's memory: the
// test ends here instead.
void checkSlot(unsigned slot) {
  if (slot < finder::JobLists::kSlots) return;
  std::fprintf(stderr, "a helper was given slot %u of %u\n", slot, finder::JobLists::kSlots);
  std::abort();
}

void holdHelper(const std::string&, unsigned slot) {
  if (slot == 0) return;  // the committer
  std::unique_lock<std::mutex> lock(gate.mtx);
  gate.slots.push_back(slot);
  gate.cv.notify_all();
  gate.cv.wait_until(lock, swarmtest::Deadline().when(), [] { return gate.open; });
}

// With more helpers than the walk has job lists, every helper lists into a list of
// the walk: helpers past the 63rd share slots 1 to 63 with the others, and slot 0
// stays the committer's.
TEST_F(WalkSeams, HelpersPastTheSlotCountStayInsideTheSlots) {
  constexpr unsigned kHelpers = finder::JobLists::kSlots + 6;
  ScratchDir tmp;
  tmp.write("r.txt", "x");
  for (unsigned i = 0; i < kHelpers + 10; ++i) tmp.write("d" + std::to_string(i) + "/f.txt", "x");
  gate.slots.clear();
  gate.open = false;
  finder::setWalkHooks({&checkSlot, &holdHelper, nullptr});
  Sink sink;
  ReadAhead helpers(&sink);
  // While the committer saves the start's batch, each helper takes one subdirectory
  // and waits inside its listing until all of them are in.
  sink.onSave = [&] {
    if (sink.batches != 1) return;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kHelpers; ++i) threads.emplace_back([&] { helpers.helpOnce(); });
    {
      std::unique_lock<std::mutex> lock(gate.mtx);
      EXPECT_TRUE(gate.cv.wait_until(lock, swarmtest::Deadline().when(),
                                     [&] { return gate.slots.size() == kHelpers; }));
      gate.open = true;
      gate.cv.notify_all();
    }
    for (std::thread& t : threads) t.join();
  };
  walkInto(tmp.path(), sink, Sifter::bfs, &helpers);
  EXPECT_EQ(sink.saved.size(), kHelpers + 11);
  ASSERT_EQ(gate.slots.size(), kHelpers);
  for (unsigned slot : gate.slots) {
    EXPECT_GE(slot, 1u);
    EXPECT_LT(slot, finder::JobLists::kSlots);
  }
}

// ---------------------------------------------------------------------------
// A walk that ends by an exception

struct Rendezvous {
  std::mutex mtx;
  std::condition_variable cv;
  bool helperInside = false;
  bool sinkThrew = false;
  bool walkReturned = false;
  bool walkWaitedForHelper = false;
} meet;

// Holds a helper inside its listing until the sink has thrown, and notes whether the
// walk was still running when the helper went on.
void holdUntilTheSinkThrows(const std::string&, unsigned slot) {
  if (slot == 0) return;
  std::unique_lock<std::mutex> lock(meet.mtx);
  meet.helperInside = true;
  meet.cv.notify_all();
  meet.cv.wait_until(lock, swarmtest::Deadline().when(), [] { return meet.sinkThrew; });
  meet.walkWaitedForHelper = !meet.walkReturned;
}

// An exception from the sink propagates out of the walk only once a helper inside a
// listing has left, and every node is freed; the next walk on the same read-ahead
// gets helpers again.
TEST_F(WalkSeams, SinkExceptionEndsTheWalkAfterHelpersLeftAndTheNextWalkIsHelped) {
  ScratchDir tmp;
  tmp.write("r.txt", "x");
  for (int i = 0; i < 5; ++i) tmp.write("d" + std::to_string(i) + "/f.txt", "x");
  for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
    SCOPED_TRACE(order == Sifter::bfs ? "bfs" : "dfs");
    meet.helperInside = meet.sinkThrew = meet.walkReturned = meet.walkWaitedForHelper = false;
    finder::setWalkHooks({nullptr, &holdUntilTheSinkThrows, nullptr});
    Sink sink;
    ReadAhead helpers(&sink);
    std::thread helper;
    bool helped = false;
    // At the first batch a helper takes a directory; once it is inside, the sink throws.
    sink.onSave = [&] {
      helper = std::thread([&] { helped = helpers.helpOnce(); });
      std::unique_lock<std::mutex> lock(meet.mtx);
      meet.cv.wait_until(lock, swarmtest::Deadline().when(), [] { return meet.helperInside; });
      meet.sinkThrew = true;
      meet.cv.notify_all();
      throw std::runtime_error("sink full");
    };
    EXPECT_THROW(walkInto(tmp.path(), sink, order, &helpers), std::runtime_error);
    {
      std::lock_guard<std::mutex> lock(meet.mtx);
      meet.walkReturned = true;
    }
    ASSERT_TRUE(helper.joinable());
    helper.join();
    EXPECT_TRUE(helped);
    EXPECT_TRUE(meet.walkWaitedForHelper);
    EXPECT_EQ(finder::liveWalkNodes(), 0);
    EXPECT_FALSE(helpers.helpOnce()) << "a helper found the ended walk";

    finder::setWalkHooks({});
    sink.saved.clear();
    sink.batches = 0;
    bool helpedNext = false;
    sink.onSave = [&] {
      if (sink.batches == 1) std::thread([&] { helpedNext = helpers.helpOnce(); }).join();
    };
    walkInto(tmp.path(), sink, order, &helpers);
    EXPECT_TRUE(helpedNext);
    EXPECT_EQ(sink.saved.size(), 6u);
    EXPECT_EQ(finder::liveWalkNodes(), 0);
  }
}

// ---------------------------------------------------------------------------
// Stop requests

// A stop set from the sink while it saves ends the walk there: nothing after it is
// saved, not even the rest of that directory, in both orders, walking alone (one save
// per path) or with a read-ahead (one batch per directory); the walk returns normally
// with every node freed and every descriptor closed.
TEST(WalkStop, StopSetFromTheSinkEndsTheWalkThere) {
  ScratchDir tmp;
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) tmp.write(rel, "x");
  for (int i = 0; i < 4; ++i)
    for (const char* rel : {"/a.txt", "/b.txt", "/c.txt", "/sub/d.txt"})
      tmp.write("d" + std::to_string(i) + rel, "x");
  for (bool withReadAhead : {false, true}) {
    for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
      SCOPED_TRACE(std::string(withReadAhead ? "read-ahead, " : "alone, ") +
                   (order == Sifter::bfs ? "bfs" : "dfs"));
      const int descriptorsBefore = openDescriptors();
      std::atomic<bool> stop{false};
      Sink sink;
      ReadAhead helpers(&sink);
      size_t savedAtStop = 0;
      // The second save, or the second batch.
      sink.onSave = [&] {
        if ((withReadAhead ? sink.batches : static_cast<int>(sink.saved.size())) != 2) return;
        savedAtStop = sink.saved.size();
        stop.store(true);
      };
      walkInto(tmp.path(), sink, order, withReadAhead ? &helpers : nullptr, nullptr, {"*.txt"},
               &stop);
      EXPECT_GT(savedAtStop, 0u);
      EXPECT_EQ(sink.saved.size(), savedAtStop);
      EXPECT_EQ(sink.batches, withReadAhead ? 2 : 0);
      EXPECT_EQ(finder::liveWalkNodes(), 0);
      EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }
  }
}

struct StopMeeting {
  std::mutex mtx;
  std::condition_variable cv;
  bool helperInside = false;
  bool stopSet = false;
} stopMeeting;

void holdUntilStopped(const std::string&, unsigned slot) {
  if (slot == 0) return;
  std::unique_lock<std::mutex> lock(stopMeeting.mtx);
  stopMeeting.helperInside = true;
  stopMeeting.cv.notify_all();
  stopMeeting.cv.wait_until(lock, swarmtest::Deadline().when(), [] { return stopMeeting.stopSet; });
}

// A stop set while a helper lists: no helper starts another listing though
// directories wait, the committer commits nothing more, and the walk ends once the
// helper inside has finished, with every node freed and every descriptor closed.
TEST_F(WalkSeams, StopSetWhileAHelperListsEndsTheWalk) {
  ScratchDir tmp;
  tmp.write("r.txt", "x");
  for (int i = 0; i < 6; ++i) tmp.write("d" + std::to_string(i) + "/sub/f.txt", "x");
  stopMeeting.helperInside = stopMeeting.stopSet = false;
  finder::setWalkHooks({nullptr, &holdUntilStopped, nullptr});
  const int descriptorsBefore = openDescriptors();
  std::atomic<bool> stop{false};
  Sink sink;
  ReadAhead helpers(&sink);
  std::thread helper;
  bool helped = false;
  bool helpedAfterStop = true;
  // At the start's batch, a helper goes into a listing; the stop is set while it is
  // there, and a second helper then comes.
  sink.onSave = [&] {
    helper = std::thread([&] { helped = helpers.helpOnce(); });
    std::unique_lock<std::mutex> lock(stopMeeting.mtx);
    stopMeeting.cv.wait_until(lock, swarmtest::Deadline().when(),
                              [] { return stopMeeting.helperInside; });
    stop.store(true);
    std::thread([&] { helpedAfterStop = helpers.helpOnce(); }).join();
    stopMeeting.stopSet = true;
    stopMeeting.cv.notify_all();
  };
  ASSERT_TRUE(swarmtest::finishWithin("walk", [&] {
    walkInto(tmp.path(), sink, Sifter::bfs, &helpers, nullptr, {"*.txt"}, &stop);
  }));
  ASSERT_TRUE(helper.joinable());
  helper.join();
  EXPECT_TRUE(helped);
  EXPECT_FALSE(helpedAfterStop);
  EXPECT_EQ(sink.saved, std::vector<std::string>{tmp.path() + "/r.txt"});
  EXPECT_EQ(finder::liveWalkNodes(), 0);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// ---------------------------------------------------------------------------
// Deep trees

// The subdirectory of the directory open at `fd`, of `a` and `b`, that its listing
// gives first.
std::string firstListed(int fd, const std::string& a, const std::string& b) {
  DIR* d = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d == nullptr) throw std::runtime_error("fdopendir");
  std::string first;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name == a || e->d_name == b) {
      first = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return first;
}

// Writes a one-byte file `name` into the directory open at `fd`.
void writeAt(int fd, const char* name) {
  const int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0 || ::write(f, "x", 1) != 1) throw std::runtime_error(std::string("write ") + name);
  ::close(f);
}

// A chain of `levels` directories below `root`, each made relative to its parent so
// that the chain may pass PATH_MAX, with f.txt in the root and in every level; the
// chain goes on in `component` + "1". With `siblings`, each level but the last also
// has `component` + "2" holding g.txt, and the chain goes on in whichever of the two
// the listing gives first, so that the other waits while the walk goes down. Returns
// the path of every file.
std::vector<std::string> makeChain(const std::string& root, const std::string& component,
                                   int levels, bool siblings) {
  const std::string one = component + "1", two = component + "2";
  std::vector<std::string> files;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = root;
  for (int level = 0;; ++level) {
    writeAt(fd, "f.txt");
    files.push_back(path + "/f.txt");
    if (level == levels) break;
    ::mkdirat(fd, one.c_str(), 0755);
    std::string next = one;
    if (siblings) {
      ::mkdirat(fd, two.c_str(), 0755);
      next = firstListed(fd, one, two);
      const std::string other = next == one ? two : one;
      const int o = ::openat(fd, other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      writeAt(o, "g.txt");
      ::close(o);
      files.push_back(path + "/" + other + "/g.txt");
    }
    const int sub = ::openat(fd, next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0) throw std::runtime_error("openat " + next);
    ::close(fd);
    fd = sub;
    path += "/" + next;
  }
  ::close(fd);
  return files;
}

// Threads that call helpOnce() on a read-ahead until told to stop.
class Helpers {
 public:
  Helpers(ReadAhead& readAhead, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, &readAhead] {
        while (!done_.load()) {
          if (!readAhead.helpOnce()) std::this_thread::yield();
        }
      });
  }
  ~Helpers() {
    done_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// A node keeps its name, not its path: the bytes the walk's nodes hold grow with the
// depth, not with the depth times the length of the paths (a node per level and per
// waiting sibling, and the paths kept for listers within their budget). Every file
// is handed out with its full path, past PATH_MAX too, also when every directory is
// opened by its path below the start (no descriptor kept for the subdirectories), and
// no entry is made: alone and with helpers, in both orders.
TEST_F(WalkSeams, DeepTreesAreWalkedWholeInBytesThatGrowWithTheDepth) {
  struct Row {
    const char* name;
    std::string component;
    int levels;
    bool siblings;
    long keptDescriptors;
  };
  const Row rows[] = {
      {"1,000 levels of 100-byte names", std::string(100, 'd'), 1000, false, -1},
      {"1,000 levels of 100-byte names, each with a waiting sibling", std::string(100, 'd'), 1000,
       true, -1},
      {"40 levels of 200-byte names, every open by path", std::string(200, 'd'), 40, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    std::vector<std::string> files = makeChain(tmp.path(), row.component, row.levels, row.siblings);
    ASSERT_GT(files.back().size(), static_cast<size_t>(PATH_MAX));
    std::sort(files.begin(), files.end());
    const long bound = static_cast<long>((row.levels + 1) * 2 * (512 + 2 * row.component.size()) +
                                         finder::kKeptPathBytes);
    finder::setWalkHooks({nullptr, nullptr, nullptr, row.keptDescriptors});
    for (int helperCount : {0, 2}) {
      for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
        SCOPED_TRACE(std::to_string(helperCount) + " helpers, " +
                     (order == Sifter::bfs ? "bfs" : "dfs"));
        Sink sink;
        FileVectorRepo errors;
        long peak = 0;
        sink.onSave = [&] { peak = std::max(peak, finder::liveWalkBytes()); };
        ReadAhead readAhead(&sink);
        {
          Helpers helpers(readAhead, helperCount);
          walkInto(tmp.path(), sink, order, helperCount > 0 ? &readAhead : nullptr, &errors);
        }
        std::sort(sink.saved.begin(), sink.saved.end());
        EXPECT_TRUE(sink.saved == files) << sink.saved.size() << " of " << files.size();
        EXPECT_EQ(errors.repoRef(), std::vector<std::string>{});
        EXPECT_LE(peak, bound);
        EXPECT_EQ(finder::liveWalkNodes(), 0);
        EXPECT_EQ(finder::liveWalkBytes(), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A directory swapped for a symbolic link

// What the seam swaps, and where the real directories go.
struct Swap {
  std::string listed;  // the directory whose listing starts the swap, ending in "/"
  std::string victim;  // the directory replaced by a link
  std::string target;  // what the link points at
  std::string attic;   // where the victim goes
  bool done = false;
} swapping;

void swapBeforeListing(const std::string& dir, unsigned) {
  if (swapping.done || dir != swapping.listed) return;
  swapping.done = true;
  if (::rename(swapping.victim.c_str(), swapping.attic.c_str()) != 0 ||
      ::symlink(swapping.target.c_str(), swapping.victim.c_str()) != 0)
    throw std::runtime_error("swap");
}

// A directory replaced by a symbolic link to a directory outside the tree between
// its discovery and its listing is as if it had gone: nothing outside is listed and
// no entry is made. Swapped itself, the open of its name meets the link; with its
// parent swapped, an open through the parent's kept descriptor reaches the real
// directory, and an open by path below the start meets the link on the way. Alone
// and with a helper doing the listing, with descriptors kept and with none.
TEST_F(WalkSeams, DirectorySwappedForALinkIsNotListedThroughIt) {
  struct Row {
    const char* name;
    const char* victim;  // below the tree
    const char* target;  // below the outside directory
  };
  for (const Row& row : {Row{"the directory itself", "p/q", "q"}, Row{"its parent", "p", ""}}) {
    for (long kept : {-1L, 0L}) {
      for (bool onHelper : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (kept == 0 ? ", opened by path" : ", kept open") +
                     (onHelper ? ", on a helper" : ", on the committer"));
        ScratchDir tree, outside, attic;
        tree.write("r.txt", "x");
        tree.write("p/x.txt", "x");
        tree.write("p/q/in.txt", "x");
        outside.write("out.txt", "x");
        outside.write("q/out.txt", "x");
        swapping = Swap{tree.path() + "/p/q/", tree.file(row.victim),
                        outside.path() + "/" + row.target, attic.file("moved")};
        finder::setWalkHooks({nullptr, &swapBeforeListing, nullptr, kept});
        Sink sink;
        FileVectorRepo errors;
        ReadAhead helpers(&sink);
        // At the start's batch, a helper lists p and then q.
        if (onHelper)
          sink.onSave = [&] {
            if (sink.batches == 1)
              std::thread([&] {
                while (helpers.helpOnce()) {}
              }).join();
          };
        walkInto(tree.path(), sink, Sifter::bfs, onHelper ? &helpers : nullptr, &errors);
        EXPECT_TRUE(swapping.done);
        for (const std::string& path : sink.saved)
          EXPECT_EQ(path.find("out.txt"), std::string::npos) << path;
        std::vector<std::string> want = {tree.path() + "/r.txt", tree.path() + "/p/x.txt"};
        // Through p's kept descriptor, q is the real one.
        if (row.victim == std::string("p") && kept != 0)
          want.push_back(tree.path() + "/p/q/in.txt");
        EXPECT_EQ(sink.saved, want);
        EXPECT_EQ(errors.repoRef(), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
