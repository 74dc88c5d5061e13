// The pool over a Conveyor with large files split into ranges that idle workers
// scan: outcomes, who scans the ranges, failing reads and files cut short.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conveyor/Conveyor.h"
#include "filesystem/internal/Posix.h"
#include "seekerswarm/SeekerSwarm.h"
#include "tests/support/Deadline.h"
#include "tests/support/ScratchDir.h"

namespace {

using FileSystem::RangeSettings;
using swarmtest::ScratchDir;

const int kSearcherCounts[] = {1, 2, 4, 15};

// When the pieces of a job may run.
enum class PieceStart {
  atOnce,
  // Each piece waits until two threads have begun pieces of its job, so that no
  // thread runs them all before another has come, however the threads are scheduled.
  // Only for jobs that other consumers are there to take.
  onceTwoThreadsCame,
};

// Passes a Conveyor through, and stands between its consumers and its jobs: each
// posted job is run through a wrapper that counts, per piece, how often it ran and
// on which thread, and starts it as `start` says. Thread-safe like the Conveyor.
class CountingJobs : public IFeed, public IJobs {
 public:
  explicit CountingJobs(Conveyor& inner, PieceStart start = PieceStart::atOnce)
      : inner_(inner), start_(start) {}

  std::string get() override { return inner_.get(); }
  bool hasMore() override { return inner_.hasMore(); }
  // The leases are the Conveyor's and end there.
  bool next(FileSystem::Lease& lease) override { return inner_.next(lease); }
  bool requestStop() override { return inner_.requestStop(); }
  const std::atomic<bool>& stopFlag() const override { return inner_.stopFlag(); }
  IJobs* jobs() override { return this; }
  void endHold() noexcept override { inner_.endHold(); }
  void takeBack(FileSystem::Lease& lease) noexcept override { inner_.takeBack(lease); }
  void useContext(Context* context) override { inner_.useContext(context); }
  void leave() override { inner_.leave(); }
  void post(Job& job, size_t pieces) override {
    auto w = std::make_unique<Wrapper>(job, pieces, start_);
    Wrapper* raw = w.get();
    {
      std::lock_guard<std::mutex> lock(mtx_);
      wrappers_[&job] = std::move(w);
    }
    inner_.post(*raw, pieces);
  }
  void finish(Job& job) override {
    Wrapper* w;
    {
      std::lock_guard<std::mutex> lock(mtx_);
      w = wrappers_.at(&job).get();
    }
    inner_.finish(*w);
    std::lock_guard<std::mutex> lock(mtx_);
    ++jobs_;
    for (size_t i = 0; i < w->runs.size(); ++i)
      if (w->runs[i].load() != 1) ++piecesNotOnce_;
    if (w->secondThreadMissed) ++secondThreadMissed_;
    for (const auto& [thread, n] : w->byThread) piecesByThread_[thread] += n;
    wrappers_.erase(&job);
  }

  int jobCount() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return jobs_;
  }
  // Pieces that ran other than once before their job's finish returned.
  int piecesNotOnce() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return piecesNotOnce_;
  }
  // How many pieces each thread ran, owners included.
  std::map<std::thread::id, int> piecesByThread() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return piecesByThread_;
  }
  // Jobs whose pieces waited for a second thread in vain, for the hang limit.
  int secondThreadMissed() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return secondThreadMissed_;
  }

 private:
  struct Wrapper : Job {
    Wrapper(Job& inner, size_t pieces, PieceStart start)
        : inner(inner), runs(pieces), start(start) {}
    void run(size_t piece, Context* runner) noexcept override {
      runs[piece].fetch_add(1);
      {
        std::unique_lock<std::mutex> lock(mtx);
        ++byThread[std::this_thread::get_id()];
        if (start == PieceStart::onceTwoThreadsCame) {
          cv.notify_all();
          if (!cv.wait_for(lock, swarmtest::kHangLimit, [&] { return byThread.size() >= 2; }))
            secondThreadMissed = true;
        }
      }
      inner.run(piece, runner);
    }
    Job& inner;
    std::vector<std::atomic<int>> runs;
    const PieceStart start;
    std::mutex mtx;  // guards the rest
    std::condition_variable cv;
    std::map<std::thread::id, int> byThread;
    bool secondThreadMissed = false;
  };

  Conveyor& inner_;
  const PieceStart start_;
  mutable std::mutex mtx_;
  std::map<Job*, std::unique_ptr<Wrapper>> wrappers_;
  int jobs_ = 0;
  int piecesNotOnce_ = 0;
  int secondThreadMissed_ = 0;
  std::map<std::thread::id, int> piecesByThread_;
};

struct Outcome {
  std::vector<std::string> results;  // sorted
  std::vector<std::string> errors;   // sorted
};

// Searches the *.txt files under `root` for `text` with `searchers` workers, the
// ranges set by `settings`; through `jobs` when given (it must wrap `conveyor`).
Outcome search(const std::string& root, const std::string& text, int searchers,
               const RangeSettings& settings, CountingJobs* jobs = nullptr,
               Conveyor* conveyor = nullptr) {
  std::unique_ptr<Conveyor> own;
  if (conveyor == nullptr) {
    own = std::make_unique<Conveyor>(std::string(root), std::vector<std::string>{"*.txt"}, true,
                                     Sifter::bfs);
    conveyor = own.get();
  }
  conveyor->startBuild();
  FileResultRepo results, errors;
  SeekerSwarm swarm;
  std::string t = text;
  IGet* source = jobs != nullptr ? static_cast<IGet*>(jobs) : conveyor;
  swarm.initialize(t, source, &results, searchers);
  swarm.setErrorOut(&errors).setRangeSettings(settings).startSearch();
  swarmtest::finishWithin("the swarm's workers", [&] { swarm.waitForFinish(); });
  Outcome run{results.getFileList(), errors.getFileList()};
  std::sort(run.results.begin(), run.results.end());
  std::sort(run.errors.begin(), run.errors.end());
  return run;
}

// `size` bytes without a newline or the text, the text at `at` (>= 0; cut off by the
// end), a newline at `newlineAt` (>= 0).
std::string content(size_t size, long at, long newlineAt = -1) {
  std::string s(size, '.');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 13);
  const std::string text = "needle";
  for (size_t k = 0; at >= 0 && k < text.size() && static_cast<size_t>(at) + k < size; ++k)
    s[static_cast<size_t>(at) + k] = text[k];
  if (newlineAt >= 0 && static_cast<size_t>(newlineAt) < size)
    s[static_cast<size_t>(newlineAt)] = '\n';
  return s;
}

// A table of files in one tree: sizes around the threshold and the range edges, the
// text at the very start, the very end, across range edges, cut by a newline or by
// the end, absent. Every searcher count saves each file that holds the text once and
// nothing else.
TEST(SwarmRangesTest, SizesAroundTheThresholdAndRangeEdges) {
  ScratchDir dir;
  RangeSettings settings;
  settings.threshold = 256;
  settings.rangeSize = 64;
  std::vector<std::string> expected;
  int n = 0;
  auto add = [&](size_t size, long at, long newlineAt, bool holds) {
    std::string path = dir.write("d" + std::to_string(n % 3) + "/f" + std::to_string(n) + ".txt",
                                 content(size, at, newlineAt));
    ++n;
    if (holds) expected.push_back(path);
  };
  for (size_t size :
       {size_t{255}, size_t{256}, size_t{257}, size_t{320}, size_t{321}, size_t{1000}}) {
    const long end = static_cast<long>(size);
    add(size, -1, -1, false);
    add(size, 0, -1, true);
    add(size, end - 6, -1, true);
    add(size, end - 5, -1, false);
    for (long edge = 64; edge < end; edge += 64) {
      add(size, edge - 3, -1, edge + 3 <= end);
      add(size, edge - 3, edge, false);
      add(size, edge - 6, -1, true);
    }
  }
  std::sort(expected.begin(), expected.end());
  for (int searchers : kSearcherCounts) {
    SCOPED_TRACE(std::to_string(searchers) + " searchers");
    Outcome run = search(dir.path(), "needle", searchers, settings);
    EXPECT_EQ(run.results, expected);
    EXPECT_TRUE(run.errors.empty());
  }
}

// One large file alone in the tree: the searchers that find nothing else to do scan
// its ranges, each range once; the owner waits for them before it saves. A lone
// searcher reads it whole. The pieces start only once two threads have come for
// them, so that sharing does not depend on another searcher waking in time.
TEST(SwarmRangesTest, OneBigFileAloneIsScannedBySeveralSearchers) {
  ScratchDir dir;
  RangeSettings settings;
  settings.threshold = 4096;
  settings.rangeSize = 4096;
  constexpr size_t kRanges = 64;
  for (long at : {-1L, static_cast<long>(kRanges * 4096 - 6)}) {
    SCOPED_TRACE(at < 0 ? "absent" : "at the very end");
    const std::string path = dir.write("big.txt", content(kRanges * 4096, at));
    for (int searchers : kSearcherCounts) {
      SCOPED_TRACE(std::to_string(searchers) + " searchers");
      Conveyor conveyor(std::string(dir.path()), std::vector<std::string>{"*.txt"}, true,
                        Sifter::bfs);
      CountingJobs jobs(conveyor,
                        searchers > 1 ? PieceStart::onceTwoThreadsCame : PieceStart::atOnce);
      Outcome run = search(dir.path(), "needle", searchers, settings, &jobs, &conveyor);
      EXPECT_EQ(run.results, at < 0 ? std::vector<std::string>{} : std::vector<std::string>{path});
      EXPECT_TRUE(run.errors.empty());
      EXPECT_EQ(jobs.jobCount(), searchers > 1 ? 1 : 0) << "a lone searcher splits nothing";
      EXPECT_EQ(jobs.piecesNotOnce(), 0);
      EXPECT_EQ(jobs.secondThreadMissed(), 0) << "no other searcher came for the ranges";
      const std::map<std::thread::id, int> took = jobs.piecesByThread();
      int total = 0;
      std::string spread;
      for (const auto& [thread, count] : took) {
        total += count;
        spread += " " + std::to_string(count);
      }
      RecordProperty((at < 0 ? "absent, " : "at the end, ") + std::to_string(searchers) +
                         " searchers, ranges per thread",
                     spread);
      if (at < 0) {
        EXPECT_EQ(total, searchers > 1 ? static_cast<int>(kRanges) - 1 : 0)
            << "every range but the first";
      } else {
        EXPECT_LE(total, static_cast<int>(kRanges) - 1);
      }
      EXPECT_LE(took.size(), static_cast<size_t>(searchers)) << "ranges per thread:" << spread;
      if (searchers > 1) {
        EXPECT_GE(took.size(), 2u) << "one searcher scanned every range:" << spread;
      }
    }
  }
}

// Keeps each match's path with the texts its entry names. Thread-safe.
class TextsSink : public ISave {
 public:
  void save(std::string& path) override { report(Report::Entry::match(path, 0)); }
  void report(const Report::Entry& e) override {
    std::lock_guard<std::mutex> lock(mtx_);
    got_[std::string(e.path)].push_back(std::vector<std::uint32_t>(e.texts.begin(), e.texts.end()));
  }
  std::map<std::string, std::vector<std::vector<std::uint32_t>>> got() {
    std::lock_guard<std::mutex> lock(mtx_);
    return got_;
  }

 private:
  std::mutex mtx_;
  std::map<std::string, std::vector<std::vector<std::uint32_t>>> got_;
};

// Files split into ranges, searched for several texts: the texts a file holds are
// gathered from every range (one text near the start, others in later ranges, across
// a range edge, an expression's line across one), a file holds all of them only
// with the ranges together, and a text cut by a newline counts nowhere; at every
// searcher count, each match said once, with the same texts.
TEST(SwarmRangesTest, SeveralTextsAreGatheredFromEveryRange) {
  ScratchDir dir;
  RangeSettings settings;
  settings.threshold = 256;
  settings.rangeSize = 64;
  auto file = [&](const std::string& name, std::vector<std::pair<size_t, std::string>> parts) {
    std::string body = content(1000, -1);
    for (auto& [at, piece] : parts) body.replace(at, piece.size(), piece);
    return dir.write(name + ".txt", body);
  };
  // alpha in the first range, beta across the edge at 320, gamma at the very end; the
  // expression's line starts in one range and matches in the next.
  const std::string all = file("all", {{2, "alpha"}, {317, "beta"}, {995, "gamma"},
                                       {500, "\nkey"}, {570, "=1\n"}});
  const std::string two = file("two", {{2, "alpha"}, {317, "beta"}, {990, "gam\nma"}});
  const std::string none = file("none", {{126, "al\npha"}});
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool regex;
    bool allTexts;
    std::map<std::string, std::vector<std::uint32_t>> expected;
  };
  const Case cases[] = {
      {"any of three", {"alpha", "beta", "gamma"}, false, false,
       {{all, {0, 1, 2}}, {two, {0, 1}}}},
      {"all of three", {"alpha", "beta", "gamma"}, false, true, {{all, {0, 1, 2}}}},
      {"expressions", {"^key[a-m]*=1$", "al.ha", "gam+a$"}, true, false,
       {{all, {0, 1, 2}}, {two, {1}}}},
      {"all expressions", {"^key[a-m]*=1$", "be.a"}, true, true, {{all, {0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto query = FileSystem::MultiSearch::compile(
        {c.texts, c.regex, FileSystem::CaseMode::exact, c.allTexts, true}, why);
    ASSERT_NE(query, nullptr) << why;
    for (int searchers : kSearcherCounts) {
      SCOPED_TRACE(std::to_string(searchers) + " searchers");
      Conveyor conveyor(std::string(dir.path()), std::vector<std::string>{"*.txt"}, true,
                        Sifter::bfs);
      conveyor.startBuild();
      TextsSink results;
      FileResultRepo errors;
      SeekerSwarm swarm;
      std::string unused = "unused";
      swarm.initialize(unused, &conveyor, &results, searchers);
      swarm.setErrorOut(&errors).setRangeSettings(settings).setQuery(query).startSearch();
      swarmtest::finishWithin("the swarm's workers", [&] { swarm.waitForFinish(); });
      std::map<std::string, std::vector<std::vector<std::uint32_t>>> expected;
      for (const auto& [path, texts] : c.expected) expected[path] = {texts};
      EXPECT_EQ(results.got(), expected);
      EXPECT_TRUE(errors.getFileList().empty());
    }
  }
}

// Many large files among small ones, searched again and again by 15 searchers:
// every file that holds the text is saved once, and every range of every large
// file is scanned exactly once.
TEST(SwarmRangesTest, ExactlyOnceUnderStress) {
  ScratchDir dir;
  RangeSettings settings;
  settings.threshold = 8192;
  settings.rangeSize = 1024;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const size_t size = 8193 + 1024 * static_cast<size_t>(i % 7) + static_cast<size_t>(i);
    const long at = i % 4 == 0 ? -1 : static_cast<long>(size) * (i % 4) / 4 - 3;
    std::string path = dir.write("big/b" + std::to_string(i) + ".txt", content(size, at));
    if (at >= 0) expected.push_back(path);
  }
  for (int i = 0; i < 300; ++i) {
    std::string path =
        dir.write("small/" + std::to_string(i % 10) + "/s" + std::to_string(i) + ".txt",
                  content(100 + static_cast<size_t>(i), i % 5 == 0 ? i % 90 : -1));
    if (i % 5 == 0) expected.push_back(path);
  }
  std::sort(expected.begin(), expected.end());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Conveyor conveyor(std::string(dir.path()), std::vector<std::string>{"*.txt"}, true,
                      round % 2 == 0 ? Sifter::bfs : Sifter::dfs);
    CountingJobs jobs(conveyor);
    Outcome run = search(dir.path(), "needle", 15, settings, &jobs, &conveyor);
    EXPECT_EQ(run.results, expected);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(jobs.jobCount(), 40);
    EXPECT_EQ(jobs.piecesNotOnce(), 0);
  }
}

// ---------------------------------------------------------------------------
// Reads that fail, files cut short: through the pread seam, which only the ranged
// scans use.

off_t gFailAt = -1;  // a read that covers this offset fails with EIO
// The first read at or past gCutTrigger cuts gCutFd's file to gCutAt; every read at
// or past it, on any searcher's thread, waits for the cut under gCutMtx, so that none
// reads what lies past the cut before the cut has landed. Set by the test before the
// search starts.
std::mutex gCutMtx;
int gCutFd = -1;  // under gCutMtx; -1 once cut
off_t gCutAt = -1;
off_t gCutTrigger = -1;

ssize_t seamPread(int fd, void* buf, size_t size, off_t offset) {
  if (gFailAt >= offset && gFailAt < offset + static_cast<off_t>(size)) {
    errno = EIO;
    return -1;
  }
  if (offset >= gCutTrigger) {
    std::lock_guard<std::mutex> lock(gCutMtx);
    if (gCutFd >= 0) {
      const bool cut = ::ftruncate(gCutFd, gCutAt) == 0;
      ::close(gCutFd);
      gCutFd = -1;
      if (!cut) return -1;
    }
  }
  return ::pread(fd, buf, size, offset);
}

// A lone searcher reads a file whole, through read(), which the seam does not see.
const int kSplittingSearcherCounts[] = {2, 4, 15};

class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override { FileSystem::posix::setPreadForTesting(&seamPread); }
  void TearDown() override {
    FileSystem::posix::setPreadForTesting(nullptr);
    gFailAt = -1;
    std::lock_guard<std::mutex> lock(gCutMtx);
    if (gCutFd >= 0) ::close(gCutFd);
    gCutFd = -1;
  }
};

// A read that fails at a chosen offset: one error entry, "<system text>: <path>",
// when it lies before the text or there is no text; the match, and no entry, when
// it lies after; at every searcher count. A small file beside it is not affected.
TEST_F(SeamTest, ReadThatFailsBeforeOrAfterTheText) {
  ScratchDir dir;
  RangeSettings settings;
  settings.threshold = 1024;
  settings.rangeSize = 1024;
  const std::string small = dir.write("small.txt", "a needle\n");
  const std::string eio = std::strerror(EIO);
  struct Case {
    const char* name;
    long textAt;
    off_t failAt;
    bool found;
    bool error;
  };
  const Case cases[] = {
      {"failure before the text", 40000, 5000, false, true},
      {"failure in the text's range, before it", 40000, 39950, false, true},
      {"failure after the text", 5000, 40000, true, false},
      {"failure, no text", -1, 60000, false, true},
      {"failure in the first range", 60000, 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = dir.write("big.txt", content(64 * 1024, c.textAt));
    gFailAt = c.failAt;
    for (int searchers : kSplittingSearcherCounts) {
      SCOPED_TRACE(std::to_string(searchers) + " searchers");
      Outcome run = search(dir.path(), "needle", searchers, settings);
      std::vector<std::string> results = {small};
      if (c.found) results.insert(results.begin(), big);
      EXPECT_EQ(run.results, results);
      EXPECT_EQ(run.errors,
                c.error ? std::vector<std::string>{eio + ": " + big} : std::vector<std::string>{});
    }
  }
}

// A file cut short while its ranges are scanned ends at its new end without an
// error: a text before the cut is found, one after it is not.
TEST_F(SeamTest, FileTruncatedWhileItsRangesAreScanned) {
  ScratchDir dir;
  RangeSettings settings;
  settings.threshold = 1024;
  settings.rangeSize = 1024;
  struct Case {
    const char* name;
    long textAt;
    bool found;
  };
  const Case cases[] = {
      {"text before the cut", 2000, true},
      {"text after the cut", 50000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int searchers : kSplittingSearcherCounts) {
      SCOPED_TRACE(std::to_string(searchers) + " searchers");
      const std::string big = dir.write("big.txt", content(64 * 1024, c.textAt));
      gCutAt = 30000;
      gCutTrigger = 1024;  // the first read of a range past the first
      int cutFd;
      {
        std::lock_guard<std::mutex> lock(gCutMtx);
        cutFd = gCutFd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
      }
      ASSERT_GE(cutFd, 0);
      Outcome run = search(dir.path(), "needle", searchers, settings);
      EXPECT_EQ(run.results, c.found ? std::vector<std::string>{big} : std::vector<std::string>{});
      EXPECT_TRUE(run.errors.empty());
    }
  }
}

}  // namespace

namespace {

// The Conveyor that the stopping read below asks to stop, once it reads at or past
// gStopAt.
std::atomic<Conveyor*> gStopping{nullptr};
off_t gStopAt = -1;
std::atomic<int> gReadsAfterStop{0};

ssize_t stoppingPread(int fd, void* buf, size_t size, off_t offset) {
  if (offset >= gStopAt) {
    if (Conveyor* c = gStopping.exchange(nullptr))
      c->requestStop();
    else
      ++gReadsAfterStop;
  }
  return ::pread(fd, buf, size, offset);
}

// Counts the descriptors this process has open.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A stop requested while the ranges of a big file are scanned ends every searcher
// (the scans end at their next block, so few of the file's 256 ranges are read),
// saves neither the file (its text is at its end) nor an error for it, ends the walk,
// and leaves no descriptor open; at every searcher count.
TEST(SwarmRangesTest, StopWhileRangesAreScannedEndsEverything) {
  ScratchDir dir;
  RangeSettings settings;
  settings.threshold = 64 * 1024;
  settings.rangeSize = 64 * 1024;
  dir.write("big.txt", content(16 * 1024 * 1024, 16 * 1024 * 1024 - 100));
  for (int i = 0; i < 200; ++i) dir.write("d/f" + std::to_string(i) + ".txt", "x\n");
  FileSystem::posix::setPreadForTesting(&stoppingPread);
  for (int searchers : kSplittingSearcherCounts) {
    SCOPED_TRACE(std::to_string(searchers) + " searchers");
    const int before = openDescriptors();
    {
      Conveyor conveyor(std::string(dir.path()), std::vector<std::string>{"*.txt"}, true,
                        Sifter::bfs);
      gStopAt = 4 * 64 * 1024;
      gReadsAfterStop = 0;
      gStopping = &conveyor;
      Outcome run = search(dir.path(), "needle", searchers, settings, nullptr, &conveyor);
      conveyor.waitForFinish();
      EXPECT_TRUE(conveyor.stopRequested());
      EXPECT_TRUE(run.results.empty());
      EXPECT_TRUE(run.errors.empty());
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_LE(gReadsAfterStop.load(), 2 * searchers) << "ranges read after the stop";
  }
  FileSystem::posix::setPreadForTesting(nullptr);
}

}  // namespace
