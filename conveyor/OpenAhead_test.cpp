#include "conveyor/OpenAhead.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/Descriptors.h"
#include "tests/support/Deadline.h"
#include "tests/support/ScratchDir.h"

namespace {

using FileSystem::CountedFd;
using swarmtest::ScratchDir;
using swarmtest::waitUntil;

std::int64_t openNow() { return FileSystem::DescriptorGate::instance().shortOpen(); }

// A directory descriptor of `path` for the pool's root, closed with the fixture.
struct Root {
  explicit Root(const std::string& path)
      : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), prefix(path + "/") {}
  ~Root() { ::close(fd); }
  int fd;
  std::string prefix;
};

std::string readFrom(int fd) {
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The default opener, counting the opens that have returned.
struct CountingOpener {
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  OpenAhead::Opener opener() const {
    auto counter = done;
    return [counter](int root, const std::string& rel, CountedFd& fd, off_t& size) {
      const bool ok = OpenAhead::defaultOpener()(root, rel, fd, size);
      counter->fetch_add(1);
      return ok;
    };
  }
};

// Descriptors opened ahead are the consumers' once taken, at most `depth` are held at
// a time, a consumer may give one back for a helper to close, and a stop closes
// every one nobody took: the gate's count comes back to where it was.
TEST(OpenAheadTest, HandsOverWhatItOpenedAndClosesTheRestAtAStop) {
  ScratchDir tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i)
    paths.push_back(tmp.write("f" + std::to_string(i), std::to_string(i)));
  Root root(tmp.path());
  const std::int64_t before = openNow();
  auto pool = std::make_unique<OpenAhead>(root.fd, root.prefix.size(), 4);
  ASSERT_TRUE(pool->enabled());
  pool->submit(0, paths);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(waitUntil([&] { return pool->held() == 4; }));
    EXPECT_EQ(pool->inFlight(), 0u) << "more than the depth opened ahead";
    for (int i = round * 4; i < round * 4 + 4; ++i) {
      CountedFd fd;
      off_t size = -1;
      ASSERT_TRUE(pool->take(static_cast<std::uint64_t>(i), fd, size)) << "position " << i;
      EXPECT_EQ(readFrom(fd.get()), std::to_string(i));
      EXPECT_EQ(size, static_cast<off_t>(std::to_string(i).size()));
      if (round == 1) pool->closeLater(std::move(fd));
    }
  }
  // Positions 8 to 11 are held now, or on their way; a taken position is gone.
  ASSERT_TRUE(waitUntil([&] { return pool->held() == 4; }));
  CountedFd again;
  off_t size = 0;
  EXPECT_FALSE(pool->take(0, again, size));
  pool->stop();
  EXPECT_EQ(pool->held(), 0u);
  EXPECT_FALSE(pool->take(9, again, size));
  pool.reset();
  EXPECT_TRUE(waitUntil([&] { return openNow() == before; }))
      << openNow() - before << " descriptors opened ahead were never closed";
}

// What cannot be opened as a regular file below the root is not handed over: the
// consumer opens it itself and meets the failure as it would have without the pool.
// A position the consumer took before the helpers reached it is never opened.
TEST(OpenAheadTest, FailedOpensAreLeftToTheConsumer) {
  ScratchDir tmp;
  tmp.write("regular", "x");
  tmp.mkdir("directory");
  tmp.write("directory/inner", "y");
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(tmp.file("regular").c_str(), tmp.file("link").c_str()), 0);
  struct Case {
    const char* name;
    bool handedOver;
  };
  const Case cases[] = {
      {"regular", true}, {"missing", false}, {"directory", false},
      {"fifo", false},   {"link", false},    {"directory/inner", true},
  };
  Root root(tmp.path());
  const std::int64_t before = openNow();
  CountingOpener counting;
  OpenAhead pool(root.fd, root.prefix.size(), 16, {}, counting.opener());
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(tmp.file(c.name));
  pool.submit(0, paths);
  ASSERT_TRUE(waitUntil([&] { return counting.done->load() == static_cast<int>(paths.size()); }));
  ASSERT_TRUE(waitUntil([&] { return pool.inFlight() == 0; }));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    CountedFd fd;
    off_t size = 0;
    EXPECT_EQ(pool.take(i, fd, size), cases[i].handedOver);
  }
  EXPECT_EQ(openNow(), before);
}

// An open that does not return keeps neither a consumer waiting for it past a stop
// nor the pool's owner: the helper closes what it gets once the open returns.
TEST(OpenAheadTest, AStopEndsTheWaitsForOpensInFlight) {
  ScratchDir tmp;
  const std::vector<std::string> paths{tmp.write("a", "a"), tmp.write("b", "b"),
                                       tmp.write("c", "c")};
  Root root(tmp.path());
  const std::int64_t before = openNow();
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  auto stuck = [hold](int r, const std::string& rel, CountedFd& fd, off_t& size) {
    const bool ok = OpenAhead::defaultOpener()(r, rel, fd, size);
    std::unique_lock<std::mutex> lock(hold->m);
    ++hold->entered;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->released; });
    return ok;
  };
  auto pool = std::make_unique<OpenAhead>(root.fd, root.prefix.size(), 2, nullptr, stuck);
  pool->submit(0, paths);
  {
    std::unique_lock<std::mutex> lock(hold->m);
    ASSERT_TRUE(hold->cv.wait_for(lock, swarmtest::kHangLimit, [&] { return hold->entered == 2; }));
  }
  EXPECT_EQ(pool->inFlight(), 2u);
  std::atomic<int> taken{-1};
  std::thread consumer([&] {
    CountedFd fd;
    off_t size = 0;
    taken = pool->take(0, fd, size) ? 1 : 0;
  });
  pool->stop();
  consumer.join();
  EXPECT_EQ(taken.load(), 0);
  pool.reset();  // returns with both helpers still inside their opens
  EXPECT_EQ(openNow(), before + 2);
  {
    std::lock_guard<std::mutex> lock(hold->m);
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_TRUE(waitUntil([&] { return openNow() == before; }))
      << "the descriptors of opens that returned after the stop stayed open";
}

// A descriptor given back while every helper sleeps is closed at once by one of them,
// not when the pool stops.
TEST(OpenAheadTest, CloseLaterWakesAnIdlePool) {
  ScratchDir tmp;
  Root root(tmp.path());
  OpenAhead pool(root.fd, root.prefix.size(), 4);
  pool.submit(0, {tmp.write("a", "a")});
  ASSERT_TRUE(waitUntil([&] { return pool.held() == 1; }));
  CountedFd fd;
  off_t size = 0;
  ASSERT_TRUE(pool.take(0, fd, size));
  ASSERT_TRUE(waitUntil([&] { return pool.idle() == pool.helpers(); }));
  const std::int64_t before = openNow();
  pool.closeLater(std::move(fd));
  EXPECT_TRUE(waitUntil([&] { return openNow() == before - 1; })) << "nobody closed it";
}

// A nudge gets the directory listed, by a helper started for it when there is none
// yet, or by one that sleeps.
TEST(OpenAheadTest, ANudgeGetsAListing) {
  for (bool helperAsleep : {false, true}) {
    SCOPED_TRACE(helperAsleep ? "a helper asleep" : "no helper yet");
    ScratchDir tmp;
    Root root(tmp.path());
    auto listings = std::make_shared<std::atomic<int>>(0);
    OpenAhead pool(root.fd, root.prefix.size(), 4, [listings] {
      listings->fetch_add(1);
      return false;
    });
    if (helperAsleep) {
      pool.submit(0, {tmp.write("a", "a")});
      ASSERT_TRUE(waitUntil([&] { return pool.held() == 1 && pool.idle() == 1; }));
    }
    EXPECT_EQ(listings->load(), 0);
    pool.nudge();
    EXPECT_TRUE(waitUntil([&] { return listings->load() == 1; })) << "nobody listed";
  }
}

// Where no thread can start but the first (a pids limit, RLIMIT_NPROC), the helper
// there is tries once to start another, then opens: the files are opened ahead up to
// the depth, and the refused starts stay at one instead of one per turn of its loop.
TEST(OpenAheadTest, AHelperThatCannotStartAnotherOpensInstead) {
  ScratchDir tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(tmp.write("f" + std::to_string(i), "x"));
  Root root(tmp.path());
  auto starts = std::make_shared<std::atomic<int>>(0);
  auto firstOnly = [starts](std::function<void()> help) {
    if (starts->fetch_add(1) > 0)
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    std::thread(std::move(help)).detach();
  };
  constexpr unsigned kDepth = 8;
  OpenAhead pool(root.fd, root.prefix.size(), kDepth, {}, OpenAhead::defaultOpener(), firstOnly);
  pool.submit(0, paths);
  // A helper that keeps trying runs up the count at once: the wait ends there too.
  ASSERT_TRUE(waitUntil([&] { return pool.held() == kDepth || starts->load() > 1000; }));
  EXPECT_EQ(pool.held(), kDepth) << "nothing was opened ahead";
  EXPECT_EQ(starts->load(), 2) << "the helper kept trying to start another";
  EXPECT_EQ(pool.helpers(), 1u);
}

// Under a low descriptor limit the walk's own opens need every descriptor: the pool
// opens nothing ahead.
TEST(OpenAheadTest, OpensNothingUnderALowDescriptorLimit) {
  EXPECT_EQ(OpenAhead::descriptorCap(64), 0u);
  EXPECT_EQ(OpenAhead::descriptorCap(1024), 1024 / 4 - OpenAhead::kReservedDescriptors);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ScratchDir tmp;
  Root root(tmp.path());
  OpenAhead pool(root.fd, root.prefix.size(), 64);
  EXPECT_FALSE(pool.enabled());
  pool.submit(0, {tmp.write("a", "a")});
  CountedFd fd;
  off_t size = 0;
  EXPECT_FALSE(pool.take(0, fd, size));
  EXPECT_EQ(pool.helpers(), 0u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

}  // namespace
