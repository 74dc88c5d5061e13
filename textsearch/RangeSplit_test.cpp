#include "textsearch/RangeSplit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "filesystem/FileReads.h"
#include "tests/support/ScratchDir.h"

namespace {

using FileSystem::OpenedFile;
using FileSystem::RangeSplit;
using FileSystem::ScanOutcome;
using FileSystem::ScanResult;
using FileSystem::TextScanner;
using swarmtest::ScratchDir;

enum class Order { forward, backward, shuffled };

const char* orderName(Order o) {
  return o == Order::forward ? "forward" : o == Order::backward ? "backward" : "shuffled";
}

std::vector<size_t> rangeOrder(size_t count, Order order) {
  std::vector<size_t> at(count);
  std::iota(at.begin(), at.end(), size_t{0});
  if (order == Order::backward) std::reverse(at.begin(), at.end());
  if (order == Order::shuffled) std::shuffle(at.begin(), at.end(), std::mt19937(count * 7919u));
  return at;
}

// Opens `path` and scans it as ranges of `rangeSize` bytes, one after the other in
// `order`, each with a scanner of its own (as the threads that share a file have).
ScanResult scanSplit(const std::string& path, const std::string& text, off_t rangeSize,
                     size_t blockSize, Order order) {
  TextScanner opener(text, blockSize);
  OpenedFile file = opener.open(path);
  if (!file.needsReading()) return file.settled;
  RangeSplit split(file.fd.get(), file.size, rangeSize);
  for (size_t i : rangeOrder(split.count(), order)) {
    TextScanner scanner(text, blockSize);
    split.scan(i, scanner);
  }
  return split.outcome();
}

// Puts a pread of the test's own in place for the life of the object.
class PreadSeam {
 public:
  explicit PreadSeam(FileSystem::posix::PreadFunction call) {
    FileSystem::posix::setPreadForTesting(call);
  }
  ~PreadSeam() { FileSystem::posix::setPreadForTesting(nullptr); }
  PreadSeam(const PreadSeam&) = delete;
  PreadSeam& operator=(const PreadSeam&) = delete;
};

// What the test preads do; set before a scan, read by the pread in place.
off_t gFailAt = -1;  // a read that covers this offset fails with EIO
off_t gCutAt = -1;   // the first read at or past gCutTrigger cuts the file here
off_t gCutTrigger = -1;
int gCutFd = -1;            // the file to cut, open for writing
std::vector<off_t> gReads;  // the offset of every read, in call order
std::function<void(off_t)> gOnRead;

ssize_t failingPread(int fd, void* buf, size_t size, off_t offset) {
  gReads.push_back(offset);
  if (gOnRead) gOnRead(offset);
  if (gFailAt >= offset && gFailAt < offset + static_cast<off_t>(size)) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, size, offset);
}

ssize_t cuttingPread(int fd, void* buf, size_t size, off_t offset) {
  if (gCutFd >= 0 && offset >= gCutTrigger) {
    if (::ftruncate(gCutFd, gCutAt) != 0) return -1;
    ::close(gCutFd);
    gCutFd = -1;
  }
  return ::pread(fd, buf, size, offset);
}

// A file of `size` bytes with no newline and no "needle", the text at `at` when
// at >= 0 (cut off at the end), and a newline at `newlineAt` when >= 0.
std::string content(size_t size, long at, long newlineAt = -1) {
  std::string s(size, '.');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 13);
  const std::string text = "needle";
  if (at >= 0)
    for (size_t k = 0; k < text.size() && static_cast<size_t>(at) + k < size; ++k)
      s[static_cast<size_t>(at) + k] = text[k];
  if (newlineAt >= 0 && static_cast<size_t>(newlineAt) < size)
    s[static_cast<size_t>(newlineAt)] = '\n';
  return s;
}

// File sizes around the range edges and the text at the very start, the very end,
// ending just before, across and just after every range edge, cut by a newline at an
// edge, and absent: every order of the ranges and several block sizes give the
// outcome of the scan from start to end.
TEST(RangeSplitTest, SizesAndTextAroundRangeEdges) {
  ScratchDir dir;
  constexpr off_t kRange = 64;
  const long n = 6;  // "needle"
  struct Case {
    std::string label;
    size_t size;
    long at;
    long newlineAt;
  };
  std::vector<Case> cases;
  for (size_t size : {size_t{1}, size_t{5}, size_t{6}, size_t{63}, size_t{64}, size_t{65},
                      size_t{127}, size_t{128}, size_t{129}, size_t{3 * 64 + 7}}) {
    const std::string s = std::to_string(size) + " bytes";
    cases.push_back({s + ", absent", size, -1, -1});
    cases.push_back({s + ", at the start", size, 0, -1});
    cases.push_back({s + ", at the end", size, static_cast<long>(size) - n, -1});
    cases.push_back({s + ", cut by the end", size, static_cast<long>(size) - n + 1, -1});
    for (long edge = kRange; edge < static_cast<long>(size) + n; edge += kRange) {
      const std::string e = s + ", edge " + std::to_string(edge);
      for (long at = edge - n; at <= edge; ++at)
        cases.push_back({e + ", text at " + std::to_string(at), size, at, -1});
      cases.push_back({e + ", newline across the edge", size, edge - 3, edge});
      cases.push_back({e + ", newline just before the edge", size, edge - 3, edge - 1});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.write("f", content(c.size, c.at, c.newlineAt));
    const ScanOutcome sequential = TextScanner("needle").scanFile(path).outcome;
    const bool whole = c.at >= 0 && c.at + n <= static_cast<long>(c.size) &&
                       (c.newlineAt < c.at || c.newlineAt >= c.at + n);
    ASSERT_EQ(sequential, whole ? ScanOutcome::found : ScanOutcome::notFound);
    for (size_t block : {size_t{3}, size_t{16}, TextScanner::kDefaultBlockSize})
      for (Order order : {Order::forward, Order::backward, Order::shuffled}) {
        ScanResult r = scanSplit(path, "needle", kRange, block, order);
        EXPECT_EQ(r.outcome, sequential) << "block " << block << ", " << orderName(order);
        EXPECT_EQ(r.error, 0);
      }
  }
}

// The outcomes that need no read come from the opening, and a range of the empty
// text is found at once, as in the scan from start to end.
TEST(RangeSplitTest, TextsThatNeedNoRead) {
  ScratchDir dir;
  const std::string path = dir.write("f", std::string(300, 'a') + "\na\nb");
  struct Case {
    std::string text;
    ScanOutcome expected;
  };
  for (const Case& c : {Case{"", ScanOutcome::found}, Case{"a\nb", ScanOutcome::notFound}}) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(scanSplit(path, c.text, 64, 16, Order::forward).outcome, c.expected);
    TextScanner scanner(c.text, 16);
    FileSystem::UniqueFd fd = FileSystem::posix::openForReading(path);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(scanner.scanRange(fd.get(), 64, 64, 303).outcome, c.expected);
  }
}

// A read that fails at a chosen offset: an error when it lies before the text (or
// there is no text), none when it lies after, whatever the order of the ranges;
// a failure in the bytes a range reads past its end counts for that range.
TEST(RangeSplitTest, ReadThatFailsAtAnOffset) {
  ScratchDir dir;
  PreadSeam seam(&failingPread);
  constexpr off_t kRange = 64;
  struct Case {
    const char* name;
    long textAt;  // -1: absent
    off_t failAt;
    ScanOutcome expected;
  };
  const Case cases[] = {
      {"no failure", 400, -1, ScanOutcome::found},
      {"failure before the text, another range", 400, 100, ScanOutcome::readError},
      {"failure before the text, its range", 400, 385, ScanOutcome::readError},
      {"failure after the text, another range", 100, 400, ScanOutcome::found},
      {"failure after the text, its range", 400, 447, ScanOutcome::found},
      {"failure, no text", -1, 300, ScanOutcome::readError},
      {"failure in the carry past a range's end", 5 * kRange, 2 * kRange + 2,
       ScanOutcome::readError},
      {"failure in the last byte", -1, 10 * kRange - 1, ScanOutcome::readError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("f", content(10 * kRange, c.textAt));
    for (Order order : {Order::forward, Order::backward, Order::shuffled}) {
      SCOPED_TRACE(orderName(order));
      gFailAt = c.failAt;
      ScanResult r = scanSplit(path, "needle", kRange, 16, order);
      gFailAt = -1;
      EXPECT_EQ(r.outcome, c.expected);
      EXPECT_EQ(r.error, c.expected == ScanOutcome::readError ? EIO : 0);
    }
    // One range over the whole file reads the blocks the scan from start to end
    // reads, and ends the same way.
    gFailAt = c.failAt;
    FileSystem::OpenedFile file = TextScanner("needle", 16).open(path);
    ASSERT_TRUE(file.needsReading());
    RangeSplit whole(file.fd.get(), file.size, 10 * kRange);
    TextScanner scanner("needle", 16);
    whole.scan(0, scanner);
    gFailAt = -1;
    EXPECT_EQ(whole.outcome().outcome, c.expected) << "one range";
  }
}

// A range that finds the text stops the ranges after it: those not started read
// nothing, and one already started stops at its next block. The ranges before it
// still run.
TEST(RangeSplitTest, FoundTextStopsTheRangesAfterIt) {
  ScratchDir dir;
  PreadSeam seam(&failingPread);
  constexpr off_t kRange = 64;
  const std::string path = dir.write("f", content(10 * kRange, kRange + 10));
  TextScanner opener("needle", 16);
  OpenedFile file = opener.open(path);
  ASSERT_TRUE(file.needsReading());

  {
    RangeSplit split(file.fd.get(), file.size, kRange);
    gReads.clear();
    for (size_t i : {size_t{1}, size_t{5}, size_t{0}}) {
      TextScanner scanner("needle", 16);
      split.scan(i, scanner);
    }
    EXPECT_EQ(split.outcome().outcome, ScanOutcome::found);
    std::vector<off_t> expected;
    expected.push_back(kRange);  // range 1: the block that holds the text
    for (off_t at = 0; at < kRange + 5; at += 16) expected.push_back(at);  // all of range 0
    EXPECT_EQ(gReads, expected) << "range 5 read something, or range 0 stopped";
  }
  {
    // Range 5 has read its first block when range 1 finds the text.
    RangeSplit split(file.fd.get(), file.size, kRange);
    TextScanner inner("needle", 16);
    gOnRead = [&](off_t at) {
      if (at != 5 * kRange) return;
      gOnRead = nullptr;
      split.scan(1, inner);
    };
    gReads.clear();
    TextScanner scanner("needle", 16);
    split.scan(5, scanner);
    gOnRead = nullptr;
    EXPECT_EQ(
        std::count_if(gReads.begin(), gReads.end(), [](off_t at) { return at >= 5 * kRange; }), 1)
        << "range 5 went on after range 1 found the text";
  }
}

// A range whose scanner was called off settles the split as stopped, like any outcome
// but notFound: the ranges after it read nothing, and a range before it that finds
// the text still decides the file.
TEST(RangeSplitTest, StoppedRangeSettlesTheRangesAfterIt) {
  ScratchDir dir;
  PreadSeam seam(&failingPread);
  constexpr off_t kRange = 64;
  const std::string path = dir.write("f", content(10 * kRange, kRange + 10));
  TextScanner opener("needle", 16);
  OpenedFile file = opener.open(path);
  ASSERT_TRUE(file.needsReading());
  std::atomic<bool> stop{true};
  struct Case {
    const char* name;
    size_t before;  // the range scanned after the stopped range 3 and range 5
    ScanOutcome expected;
  };
  const Case cases[] = {
      {"range 0, without the text", 0, ScanOutcome::stopped},
      {"range 1, with the text", 1, ScanOutcome::found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSplit split(file.fd.get(), file.size, kRange);
    TextScanner calledOff("needle", 16);
    calledOff.setStop(&stop);
    split.scan(3, calledOff);
    EXPECT_TRUE(split.settled());
    gReads.clear();
    TextScanner after("needle", 16);
    split.scan(5, after);
    EXPECT_TRUE(gReads.empty()) << "range 5 read after range 3 was stopped";
    TextScanner before("needle", 16);
    split.scan(c.before, before);
    EXPECT_EQ(split.outcome().outcome, c.expected);
  }
}

// A match already found is not lost to a stop: when a range that a stop called off
// comes before the range that found the text, the file is still found.
TEST(RangeSplitTest, StopDoesNotHideATextFoundInALaterRange) {
  ScratchDir dir;
  constexpr off_t kRange = 64;
  const std::string path = dir.write("f", content(10 * kRange, 5 * kRange + 10));
  TextScanner opener("needle", 16);
  OpenedFile file = opener.open(path);
  ASSERT_TRUE(file.needsReading());
  RangeSplit split(file.fd.get(), file.size, kRange);
  TextScanner finder("needle", 16);
  split.scan(5, finder);
  std::atomic<bool> stop{true};
  TextScanner calledOff("needle", 16);
  calledOff.setStop(&stop);
  split.scan(3, calledOff);
  EXPECT_EQ(split.outcome().outcome, ScanOutcome::found);
}

// A file cut short while its ranges are scanned ends at its new end without an
// error: a text before the cut is found, one after it is not.
TEST(RangeSplitTest, FileTruncatedDuringTheScan) {
  ScratchDir dir;
  PreadSeam seam(&cuttingPread);
  constexpr off_t kRange = 64;
  struct Case {
    const char* name;
    long textAt;
    off_t cutAt;
    off_t trigger;  // the read offset at which the file is cut
    ScanOutcome expected;
  };
  const Case cases[] = {
      {"text before the cut", 100, 300, 64, ScanOutcome::found},
      {"text after the cut", 500, 300, 64, ScanOutcome::notFound},
      {"text across the cut", 297, 300, 64, ScanOutcome::notFound},
      {"cut inside a range's read", 600, 150, 144, ScanOutcome::notFound},
      {"cut to nothing", 600, 0, 0, ScanOutcome::notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Order order : {Order::forward, Order::backward}) {
      SCOPED_TRACE(orderName(order));
      const std::string path = dir.write("f", content(10 * kRange, c.textAt));
      gCutFd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(gCutFd, 0);
      gCutAt = c.cutAt;
      gCutTrigger = order == Order::forward ? c.trigger : 0;
      ScanResult r = scanSplit(path, "needle", kRange, 16, order);
      if (gCutFd >= 0) ::close(gCutFd);
      gCutFd = -1;
      EXPECT_EQ(r.outcome, c.expected);
      EXPECT_EQ(r.error, 0);
    }
  }
}

// Range counts and offsets stay within off_t for sizes up to the largest one, and a
// split keeps nothing per range, so even 2^40 ranges cost nothing to set up. The sizes
// are given as numbers over a small file that holds the text at its start: the first
// range finds it, and a range far past the file's end reads nothing.
TEST(RangeSplitTest, SizesUpToTheLargestOffset) {
  ScratchDir dir;
  constexpr off_t kMax = std::numeric_limits<off_t>::max();
  const std::string path = dir.write("f", content(100, 0));
  FileSystem::UniqueFd fd = FileSystem::posix::openForReading(path);
  ASSERT_TRUE(fd.valid());
  struct Case {
    const char* name;
    off_t size;
    off_t rangeSize;
    size_t count;
  };
  const Case cases[] = {
      {"one byte", 1, 64, 1},
      {"one range exactly", 64, 64, 1},
      {"a byte past one range", 65, 64, 2},
      {"the largest size in 8 MiB ranges", kMax, off_t{8} << 20, size_t{1} << 40},
      {"the largest size in one range", kMax, kMax, 1},
      {"the largest size in ranges a byte short of it", kMax, kMax - 1, 2},
      {"the largest size in one-byte ranges", kMax, 1, static_cast<size_t>(kMax)},
      {"half the largest size in ranges of a quarter", kMax / 2 + 1, kMax / 4 + 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSplit split(fd.get(), c.size, c.rangeSize);
    ASSERT_EQ(split.count(), c.count);
    TextScanner last("needle", 16);
    split.scan(split.count() - 1, last);
    if (c.count > 1) {
      EXPECT_FALSE(split.settled()) << "the last range, past the file's end, settled it";
    }
    TextScanner first("needle", 16);
    split.scan(0, first);
    EXPECT_EQ(split.outcome().outcome, c.size >= 6 ? ScanOutcome::found : ScanOutcome::notFound);
  }
  // A range said to run past the largest offset ends at the size.
  TextScanner scanner("needle", 16);
  EXPECT_EQ(scanner.scanRange(fd.get(), kMax - 3, 10, kMax).outcome, ScanOutcome::notFound);
  EXPECT_EQ(scanner.scanRange(fd.get(), 0, kMax, kMax).outcome, ScanOutcome::found);
}

}  // namespace
