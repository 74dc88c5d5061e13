#include "textsearch/TextScanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/Descriptors.h"
#include "filesystem/DirectoryStream.h"
#include "filesystem/FileReads.h"
#include "tests/support/Deadline.h"
#include "tests/support/FewDescriptors.h"
#include "tests/support/InterruptedStat.h"
#include "tests/support/LayerFixtures.h"
#include "tests/support/ScratchDir.h"

namespace {

using namespace std::chrono_literals;
using FileSystem::DirectoryStream;
using FileSystem::ScanOutcome;
using FileSystem::TextScanner;
using fstest::canOpen;
using fstest::kStillReachable;
using fstest::runUnprivileged;
using fstest::UnprivilegedRun;
using swarmtest::ScratchDir;

TEST(TextScannerTest, OutcomeOfOnePath) {
  ScratchDir dir;
  const std::string longLine = std::string(100000, 'x') + "needle" + std::string(10, 'y');
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: the path is the fixture directory itself
    std::string text;
    ScanOutcome expected;
  };
  const Case cases[] = {
      {"found", std::string("one\ntwo needle\nthree\n"), "needle", ScanOutcome::found},
      {"not found", std::string("one\ntwo\n"), "needle", ScanOutcome::notFound},
      {"whole file is the text", std::string("needle"), "needle", ScanOutcome::found},
      {"file shorter than the text", std::string("need"), "needle", ScanOutcome::notFound},
      {"text split by a newline", std::string("nee\ndle\n"), "needle", ScanOutcome::notFound},
      {"text past byte 254 of a long line", longLine, "needle", ScanOutcome::found},
      {"text after a NUL byte", std::string("ab\0cd needle\n", 13), "needle", ScanOutcome::found},
      {"text holding NUL bytes", std::string("a\0\0b\n", 5), std::string("\0\0b", 3),
       ScanOutcome::found},
      {"CRLF: carriage return is part of the line", std::string("x\nabc\r\n"), "abc\r",
       ScanOutcome::found},
      {"text holding a newline", std::string("a\nb\n"), "a\nb", ScanOutcome::notFound},
      {"a lone newline", std::string("\n\n"), "\n", ScanOutcome::notFound},
      {"case-sensitive", std::string("NEEDLE\n"), "needle", ScanOutcome::notFound},
      {"empty text, non-empty file", std::string("abc"), "", ScanOutcome::found},
      {"empty text, empty file", std::string(), "", ScanOutcome::found},
      {"text, empty file", std::string(), "x", ScanOutcome::notFound},
      {"directory", std::nullopt, "needle", ScanOutcome::cannotOpen},
      {"directory, empty text", std::nullopt, "", ScanOutcome::cannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.content ? dir.write("f", *c.content) : dir.path();
    for (size_t blockSize : {TextScanner::kDefaultBlockSize, size_t{4096}, size_t{3}}) {
      SCOPED_TRACE("block size " + std::to_string(blockSize));
      TextScanner scanner(c.text, blockSize);
      EXPECT_EQ(scanner.text(), c.text);
      FileSystem::ScanResult result = scanner.scanFile(path);
      EXPECT_EQ(result.outcome, c.expected);
      EXPECT_EQ(result.error, 0);
    }
  }
  TextScanner scanner("x");
  EXPECT_EQ(scanner.scanFile(dir.file("missing")).outcome, ScanOutcome::cannotOpen);
  EXPECT_EQ(scanner.scanFile("").outcome, ScanOutcome::cannotOpen);
  ASSERT_EQ(::symlink("f", dir.file("link").c_str()), 0);
  dir.write("f", "x\n");
  EXPECT_EQ(scanner.scanFile(dir.file("link")).outcome, ScanOutcome::found)
      << "a link to a regular file is followed";
}

TEST(TextScannerTest, FifoWithoutWriterIsNotWaitedFor) {
  ScratchDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const char* text : {"x", ""}) {
    SCOPED_TRACE(std::string("text '") + text + "'");
    auto pending = std::async(std::launch::async, [&] {
      TextScanner scanner(text);
      return scanner.scanFile(fifo).outcome;
    });
    if (pending.wait_for(swarmtest::kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "scanFile waited for a writer";
      // A writer that comes and goes releases a reader blocked in open() or read().
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(pending.get(), ScanOutcome::cannotOpen);
  }
}

// The look at the opened file that a signal interrupts is tried again: the file is
// still searched, and a directory still is not.
TEST(TextScannerTest, InterruptedLookupAtOpenIsTriedAgain) {
  ScratchDir dir;
  const std::string path = dir.write("f", "a needle\n");
  swarmtest::InterruptedStat seam;
  TextScanner scanner("needle");
  EXPECT_EQ(scanner.scanFile(path).outcome, ScanOutcome::found);
  EXPECT_EQ(scanner.scanFile(dir.path()).outcome, ScanOutcome::cannotOpen);
  EXPECT_EQ(seam.interrupted(), 2);
}

TEST(TextScannerTest, UnreadableFileCannotBeOpened) {
  ScratchDir dir;
  std::string locked = dir.write("locked", "needle\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  UnprivilegedRun run = runUnprivileged([&] {
    if (canOpen(locked)) return kStillReachable;
    TextScanner scanner("needle");
    if (scanner.scanFile(locked).outcome != ScanOutcome::cannotOpen) return 1;
    TextScanner empty("");
    if (empty.scanFile(locked).outcome != ScanOutcome::cannotOpen) return 2;
    return 0;
  });
  if (!run.ran()) GTEST_SKIP() << run.skipReason;
  int code = run.code;
  if (code == kStillReachable && ::geteuid() != 0) GTEST_SKIP() << "this user reads mode 000";
  EXPECT_EQ(code, 0) << "1: text, 2: empty text not cannotOpen; " << kStillReachable
                     << ": readable";
}

// Whether some line of `content` (split at '\n') contains `text`.
bool referenceFinds(const std::string& content, const std::string& text) {
  if (text.find('\n') != std::string::npos) return false;
  std::istringstream lines(content);
  std::string line;
  if (content.empty()) return text.empty();
  while (std::getline(lines, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Every block size from 0 to 17 against a plain line-by-line search: the text at
// every offset of a small file, the text broken by a newline at every offset, and
// random files over a tiny alphabet full of near misses. One scanner per block
// size is reused over all files, so nothing may carry over from file to file.
TEST(TextScannerTest, AgreesWithLineSearchForEveryBlockSize) {
  ScratchDir dir;
  struct Sample {
    std::string content;
    std::string text;
    std::string label;
  };
  std::vector<Sample> samples;
  const std::string filler = "..........\n.........";  // 21 bytes, one newline
  for (const std::string text : {"q", "qz", "needle", "abcabd"}) {
    for (size_t offset = 0; offset + text.size() <= filler.size(); ++offset) {
      std::string whole = filler;
      whole.replace(offset, text.size(), text);
      samples.push_back({whole, text, "'" + text + "' at " + std::to_string(offset)});
      if (text.size() >= 2) {
        std::string broken = whole;
        broken[offset + text.size() / 2] = '\n';
        samples.push_back({broken, text, "'" + text + "' broken at " + std::to_string(offset)});
      }
    }
  }
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> length(0, 40);
  std::uniform_int_distribution<int> pick(0, 5);
  const char alphabet[] = "aabb\nc";
  for (int i = 0; i < 150; ++i) {
    std::string content;
    size_t n = length(rng);
    for (size_t k = 0; k < n; ++k) content.push_back(alphabet[pick(rng)]);
    const char* text = i % 3 == 0 ? "aab" : i % 3 == 1 ? "abab" : "bba";
    samples.push_back({content, text, "random file " + std::to_string(i)});
  }

  std::vector<std::string> paths;
  for (size_t i = 0; i < samples.size(); ++i)
    paths.push_back(dir.write("s" + std::to_string(i), samples[i].content));

  for (const std::string text : {"q", "qz", "needle", "abcabd", "aab", "abab", "bba"}) {
    std::vector<size_t> blockSizes;
    for (size_t b = 0; b <= 17; ++b) blockSizes.push_back(b);
    blockSizes.push_back(TextScanner::kDefaultBlockSize);
    for (size_t blockSize : blockSizes) {
      TextScanner scanner(text, blockSize);
      for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].text != text) continue;
        bool expected = referenceFinds(samples[i].content, text);
        ScanOutcome got = scanner.scanFile(paths[i]).outcome;
        EXPECT_EQ(got, expected ? ScanOutcome::found : ScanOutcome::notFound)
            << samples[i].label << ", block size " << blockSize << ", content '"
            << samples[i].content << "'";
        EXPECT_EQ(scanner.containsText(samples[i].content.data(), samples[i].content.size()),
                  expected)
            << samples[i].label;
      }
    }
  }
}

TEST(TextScannerTest, NothingCarriesOverFromOneFileToTheNext) {
  ScratchDir dir;
  std::string head = dir.write("head", std::string(50, 'x') + "nee");
  std::string tail = dir.write("tail", "dle\n");
  std::string hit = dir.write("hit", "needle");
  for (size_t blockSize : {size_t{4}, size_t{16}, TextScanner::kDefaultBlockSize}) {
    SCOPED_TRACE("block size " + std::to_string(blockSize));
    TextScanner scanner("needle", blockSize);
    EXPECT_EQ(scanner.scanFile(head).outcome, ScanOutcome::notFound);
    EXPECT_EQ(scanner.scanFile(tail).outcome, ScanOutcome::notFound);
    EXPECT_EQ(scanner.scanFile(hit).outcome, ScanOutcome::found);
    EXPECT_EQ(scanner.scanFile(head).outcome, ScanOutcome::notFound);
  }
}

TEST(TextScannerTest, ContainsTextOnMemory) {
  struct Case {
    const char* name;
    std::string text;
    std::string data;
    bool expected;
  };
  const Case cases[] = {
      {"in the middle", "needle", "a needle b", true},
      {"at the start", "needle", "needle b", true},
      {"at the end", "needle", "a needle", true},
      {"whole data", "needle", "needle", true},
      {"absent", "needle", "a neddle b", false},
      {"partial at the end", "needle", "a needl", false},
      {"data shorter than text", "needle", "nee", false},
      {"empty data", "needle", "", false},
      {"empty text, empty data", "", "", true},
      {"empty text", "", "abc", true},
      {"across a newline", "needle", "nee\ndle", false},
      {"text holding a newline", "a\nb", "a\nb", false},
      {"NUL bytes", std::string("\0x", 2), std::string("ab\0x", 4), true},
      {"rare byte repeated before the match", "qqz", "qqqqqz", true},
      {"high bytes", "\xff\xfe", "a\xff\xfe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextScanner scanner(c.text);
    EXPECT_EQ(scanner.containsText(c.data.data(), c.data.size()), c.expected);
  }
}

// Ignoring case, read from disk: the text in either case at the start, across a
// block edge (the carried tail folds like the rest), in the last bytes; lines still
// end at newlines, and the exact scanner of the same text still tells case apart.
TEST(TextScannerTest, IgnoringCaseFindsEitherCaseAcrossBlockEdges) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"capitals in the file", "x\nSOME NEEDLE\n", "needle", true},
      {"capitals in the text", "x\nsome needle\n", "NEEDLE", true},
      {"across the 4096-byte edge", std::string(4093, 'a') + "NeEdLe\n", "nEeDlE", true},
      {"across the 256 KiB edge", std::string(TextScanner::kDefaultBlockSize - 2, 'a') + "NEEDLE",
       "needle", true},
      {"split by a newline", "NEE\nDLE\n", "needle", false},
      {"non-letters exact", "a@b\n", "a`b", false},
      {"only a near spelling", std::string(5000, 'n') + "NEEDL\n", "needle", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("f", c.content);
    for (size_t blockSize : {TextScanner::kDefaultBlockSize, size_t{4096}, size_t{3}}) {
      SCOPED_TRACE("block size " + std::to_string(blockSize));
      TextScanner folding(c.text, FileSystem::CaseMode::ignoreAscii, blockSize);
      EXPECT_EQ(folding.caseMode(), FileSystem::CaseMode::ignoreAscii);
      EXPECT_EQ(folding.text(), c.text);
      EXPECT_EQ(folding.scanFile(path).outcome,
                c.found ? ScanOutcome::found : ScanOutcome::notFound);
      TextScanner exact(c.text, FileSystem::CaseMode::exact, blockSize);
      const bool exactFound = c.content.find(c.text) != std::string::npos;
      EXPECT_EQ(exact.scanFile(path).outcome,
                exactFound ? ScanOutcome::found : ScanOutcome::notFound);
    }
  }
}

// A scan given a stop flag that is set ends with stopped at once: scanFile opens
// nothing, and the whole-file and the ranged scan read nothing. A flag that is not
// set, or no flag, changes nothing.
TEST(TextScannerStopTest, FlagSetBeforeTheScan) {
  ScratchDir dir;
  const std::string path = dir.write("f", std::string(100, 'x') + "needle\n");
  TextScanner scanner("needle", 16);
  std::atomic<bool> stop{false};
  scanner.setStop(&stop);
  EXPECT_EQ(scanner.scanFile(path).outcome, ScanOutcome::found) << "a flag not set";
  FileSystem::OpenedFile file = scanner.open(path);
  ASSERT_TRUE(file.needsReading());
  stop = true;
  EXPECT_EQ(scanner.scanFile(path).outcome, ScanOutcome::stopped);
  EXPECT_EQ(scanner.scanFile(dir.file("missing")).outcome, ScanOutcome::stopped)
      << "the flag is read before the open";
  EXPECT_EQ(scanner.scanOpened(file).outcome, ScanOutcome::stopped);
  EXPECT_EQ(scanner.scanRange(file.fd.get(), 0, file.size, file.size).outcome,
            ScanOutcome::stopped);
  scanner.setStop(nullptr);
  EXPECT_EQ(scanner.scanFile(path).outcome, ScanOutcome::found) << "no flag";
}

// The flag of the test below and the reads that set it: the first read of a scan
// sets it, as another thread calling the search off during that read would.
std::atomic<bool> gStop{false};
int gReadCalls = 0;

ssize_t readThenStop(int fd, void* buf, size_t size) {
  ++gReadCalls;
  gStop = true;
  return ::read(fd, buf, size);
}

ssize_t preadThenStop(int fd, void* buf, size_t size, off_t offset) {
  ++gReadCalls;
  gStop = true;
  return ::pread(fd, buf, size, offset);
}

// A flag set while a block is read ends the scan with stopped before the next block,
// in the whole-file scan and in the ranged one.
TEST(TextScannerStopTest, FlagSetBetweenBlocks) {
  ScratchDir dir;
  const std::string path = dir.write("f", std::string(100, 'x') + "needle\n");
  struct Case {
    const char* name;
    std::function<FileSystem::ScanResult(TextScanner&, const FileSystem::OpenedFile&)> scan;
  };
  const Case cases[] = {
      {"whole file",
       [](TextScanner& s, const FileSystem::OpenedFile& f) {
         FileSystem::posix::setReadForTesting(&readThenStop);
         FileSystem::ScanResult r = s.scanOpened(f);
         FileSystem::posix::setReadForTesting(nullptr);
         return r;
       }},
      {"range",
       [](TextScanner& s, const FileSystem::OpenedFile& f) {
         FileSystem::posix::setPreadForTesting(&preadThenStop);
         FileSystem::ScanResult r = s.scanRange(f.fd.get(), 0, f.size, f.size);
         FileSystem::posix::setPreadForTesting(nullptr);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextScanner scanner("needle", 16);
    scanner.setStop(&gStop);
    FileSystem::OpenedFile file = scanner.open(path);
    ASSERT_TRUE(file.needsReading());
    gStop = false;
    gReadCalls = 0;
    EXPECT_EQ(c.scan(scanner, file).outcome, ScanOutcome::stopped);
    EXPECT_EQ(gReadCalls, 1) << "blocks read";
  }
}

// With the process out of descriptors, a scan waits while one of ours is open and
// goes on once it closes (which happens only once the scan waits for it); with none
// of ours open, the scan fails at once with the errno, which the searcher turns into
// an error entry.
TEST(TextScannerDescriptorTest, OutOfDescriptorsWaitsForOursThenFails) {
  ScratchDir dir;
  dir.write("f.txt", "needle\n");
  const std::string file = dir.path() + "/f.txt";
  int code = swarmtest::runInChild([&] {
    FileSystem::TextScanner scanner("needle");
    DirectoryStream held;
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::atomic<bool> armed{false};  // the scan is to wait for the closer
    std::atomic<bool> closed{false};
    std::atomic<bool> finish{false};
    // Runs while the limit is low, but starts and ends while it is not: starting and
    // ending a thread may need descriptors (so do the sanitizers' checks).
    std::thread closer([&] {
      started = true;
      while (!go) std::this_thread::sleep_for(1ms);
      swarmtest::waitUntil(
          [&] { return !armed || FileSystem::DescriptorGate::instance().waiting() > 0; });
      held = DirectoryStream();
      closed = true;
      while (!finish) std::this_thread::sleep_for(1ms);
    });
    while (!started) std::this_thread::sleep_for(1ms);
    struct rlimit before;
    int result = swarmtest::leaveOneDescriptor(before) ? 0 : 10;
    if (result == 0) {
      held = DirectoryStream::open(dir.path());  // the last descriptor
      if (!held.isOpen()) result = 11;
    }
    armed = result == 0;
    go = true;
    if (result == 0 && scanner.scanFile(file).outcome != FileSystem::ScanOutcome::found)
      result = 12;  // did not wait for the closer
    armed = false;
    while (result == 0 && !closed) std::this_thread::sleep_for(1ms);
    if (result == 0 && ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) result = 13;
    if (result == 0) {
      // The last descriptor is taken, and not by us.
      FileSystem::ScanResult failed = scanner.scanFile(file);
      if (failed.outcome != FileSystem::ScanOutcome::readError || failed.error != EMFILE)
        result = 14;
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    finish = true;
    closer.join();
    return result;
  });
  EXPECT_EQ(code, 0) << "10: cannot lower the limit, 11: no descriptor left, 12: the scan did "
                        "not wait, 14: the scan did not fail with EMFILE";
}

// Descriptor 0 is a descriptor like any other: with standard input closed, the file
// scanned gets it and is searched, whole and as a range.
TEST(TextScannerDescriptorTest, FileOnDescriptorZeroIsSearched) {
  ScratchDir dir;
  const std::string file = dir.write("f.txt", "a needle\n");
  const int code = swarmtest::runInChild([&] {
    ::close(STDIN_FILENO);
    TextScanner scanner("needle", 4);
    if (scanner.scanFile(file).outcome != ScanOutcome::found) return 10;
    FileSystem::OpenedFile opened = scanner.open(file);
    if (opened.fd.get() != STDIN_FILENO) return 11;
    if (!opened.needsReading()) return 12;
    if (scanner.scanRange(opened.fd.get(), 0, opened.size, opened.size).outcome !=
        ScanOutcome::found)
      return 13;
    if (scanner.scanOpened(opened).outcome != ScanOutcome::found) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10: the scan of the file failed, 11: descriptor 0 went elsewhere, 12: "
                        "the opened file needs no reading, 13: the range, 14: the opened file";
}

}  // namespace

namespace {

// Collects what a scan shows a recorder.
class Collector final : public IFileRecorder::Session {
 public:
  bool start(const std::string&, int) override { return true; }
  void add(const char* data, size_t size) override { bytes.append(data, size); }
  void finish(int, bool whole) override {
    ++finished;
    this->whole = whole;
  }
  std::string bytes;
  int finished = 0;
  bool whole = false;
};

}  // namespace

// A scan that records reads the whole file whatever the text, shows it every byte in
// order, and gives the outcome a scan without a recorder gives.
TEST(TextScannerRecordTest, RecordedScanReadsToTheEndWithTheSameOutcome) {
  ScratchDir tmp;
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string path = tmp.write("f.txt", content);
  struct Case {
    const char* text;
    ScanOutcome outcome;
  };
  for (const Case& c : {Case{"line 12", ScanOutcome::found}, Case{"line 2999", ScanOutcome::found},
                        Case{"absent", ScanOutcome::notFound}}) {
    SCOPED_TRACE(c.text);
    TextScanner scanner(c.text, 1000);
    EXPECT_EQ(scanner.scanFile(path).outcome, c.outcome);
    FileSystem::OpenedFile file = scanner.open(path);
    ASSERT_TRUE(file.needsReading());
    Collector rec;
    EXPECT_EQ(scanner.scanOpened(file, &rec).outcome, c.outcome);
    EXPECT_EQ(rec.bytes, content);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_TRUE(rec.whole);
  }
  // A stop between blocks: the recorder hears the file was not read whole.
  std::atomic<bool> stop{true};
  TextScanner scanner("absent", 1000);
  FileSystem::OpenedFile file = scanner.open(path);
  scanner.setStop(&stop);
  Collector rec;
  EXPECT_EQ(scanner.scanOpened(file, &rec).outcome, ScanOutcome::stopped);
  EXPECT_EQ(rec.finished, 1);
  EXPECT_FALSE(rec.whole);
}
