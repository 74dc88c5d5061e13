#include "seeker/Seeker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conveyor/Conveyor.h"
#include "tests/support/Deadline.h"
#include "tests/support/FakeFeed.h"
#include "tests/support/Fakes.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/Unprivileged.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr size_t kBlock = FileSystem::TextScanner::kDefaultBlockSize;

using swarmtest::FakeFeed;
using swarmtest::FaultySink;
using swarmtest::RecordingSink;
using swarmtest::ScratchDir;
using swarmtest::VectorSource;

// Throws std::runtime_error("boom") for the paths in `failFor`, records the others.
FaultySink boomFor(std::set<std::string> failFor) {
  return FaultySink(FaultySink::forItems(std::move(failFor)));
}

struct Outcome {
  std::vector<std::string> results;
  std::vector<std::string> errors;
};

// One Seeker with an error sink over `paths`.
Outcome searchPaths(std::string text, const std::vector<std::string>& paths) {
  VectorSource source(paths);
  RecordingSink results;
  RecordingSink errors;
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors).startSearch();
  return {results.items(), errors.items()};
}

// ---------------------------------------------------------------------------
// What the content of one file and the text decide.

struct ContentCase {
  const char* name;
  std::string content;
  std::string text;
  bool matches;
};

std::vector<ContentCase> contentCases() {
  const std::string nul("ab\0\0cd", 6);
  return {
      {"text on one line", "int x;\nneedle here\nint y;\n", "needle", true},
      {"text on several lines", "needle\nneedle\nx needle x\n", "needle", true},
      {"no match", "int main() { return 0; }\n", "needle", false},
      {"text at the very start", "needle\nrest\n", "needle", true},
      {"file is exactly the text", "needle", "needle", true},
      {"text at the end without newline", "a\nb\nxx needle", "needle", true},
      {"file shorter than text", "needl", "needle", false},
      {"partial occurrence at the end", "x\nneedl", "needle", false},
      {"text split by a newline", "nee\ndle\n", "needle", false},
      {"text past 254 characters", std::string(300, 'x') + "needle\n", "needle", true},
      {"text past 300 KiB on one line", std::string(300 * 1024, 'a') + "needle" + "b", "needle",
       true},
      {"text across the first block edge", std::string(kBlock - 3, 'a') + "needle", "needle", true},
      {"text right after the first block edge", std::string(kBlock, 'a') + "needle", "needle",
       true},
      {"text right before the first block edge", std::string(kBlock - 6, 'a') + "needle", "needle",
       true},
      {"text in the last line of several blocks", std::string(5 * kBlock + 17, '\n') + "needle",
       "needle", true},
      {"no match over several blocks", std::string(3 * kBlock + 5, 'n'), "needle", false},
      {"NUL bytes before the text", nul + "needle\n", "needle", true},
      {"NUL bytes inside the text", "x" + nul + "y\n", nul, true},
      {"CRLF: text before the carriage return", "one\r\nneedle\r\n", "needle", true},
      {"CRLF: the carriage return is part of the line", "needle\r\n", "needle\r", true},
      {"CRLF: text holding CRLF never matches", "needle\r\nx", "needle\r\n", false},
      {"text holding a newline never matches", "needle\nfoo\n", "needle\nfoo", false},
      {"a lone newline never matches", "\n\n\n", "\n", false},
      {"empty text matches an empty file", "", "", true},
      {"empty text matches a non-empty file", "abc\n", "", true},
      {"case-sensitive", "NEEDLE Needle\n", "needle", false},
      {"non-ASCII bytes", "caf\xc3\xa9 \xff\xfe\n", "\xc3\xa9 \xff", true},
  };
}

TEST(SeekerContentTest, OutcomeOfOneFile) {
  ScratchDir dir;
  for (const ContentCase& c : contentCases()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("f.txt", c.content);
    Outcome out = searchPaths(c.text, {path});
    if (c.matches)
      EXPECT_THAT(out.results, ElementsAre(path));
    else
      EXPECT_THAT(out.results, IsEmpty());
    EXPECT_THAT(out.errors, IsEmpty());
  }
}

// One Seeker reuses its buffer from file to file: nothing of one file may help a
// match in the next, and a long file before a short one changes nothing.
TEST(SeekerContentTest, FilesInOneRunDoNotInfluenceEachOther) {
  ScratchDir dir;
  std::string head = dir.write("head.txt", std::string(kBlock + 10, 'x') + "nee");
  std::string tail = dir.write("tail.txt", "dle\n");
  std::string big = dir.write("big.txt", std::string(2 * kBlock, 'y') + "needle");
  std::string small = dir.write("small.txt", "needle");
  std::string none = dir.write("none.txt", "nothing\n");
  Outcome out = searchPaths("needle", {head, tail, big, small, none, small});
  EXPECT_THAT(out.results, ElementsAre(big, small, small));
  EXPECT_THAT(out.errors, IsEmpty());
}

// ---------------------------------------------------------------------------
// Paths that do not lead to a readable regular file.

TEST(SeekerPathTest, MissingFileAndEmptyPathGoNowhereAndTheSearchGoesOn) {
  ScratchDir dir;
  std::string hit = dir.write("hit.txt", "needle\n");
  // An empty path is what a source hands out after losing the last path to
  // another consumer.
  for (const std::string& text : {std::string("needle"), std::string()}) {
    SCOPED_TRACE("text '" + text + "'");
    Outcome out = searchPaths(text, {dir.file("missing.txt"), "", hit});
    EXPECT_THAT(out.results, ElementsAre(hit));
    EXPECT_THAT(out.errors, IsEmpty());
  }
}

// What the counts say: files read to an answer and their bytes, an empty path (no
// file) never counted; a stop cuts the file in hand short, and no other is taken.
TEST(SeekerCountsTest, CountSearchedCutShortAndBytesRead) {
  ScratchDir dir;
  const std::string hit = dir.write("hit.txt", "needle\n");
  const std::string miss = dir.write("miss.txt", "nothing here\n");
  const std::vector<std::string> paths{hit, dir.file("missing.txt"), "", miss, dir.path()};
  struct Case {
    const char* name;
    bool stopped;
    std::uint64_t searched, cutShort, bytes;
  };
  for (const Case& c : {Case{"plain", false, 2, 0, 20}, Case{"stopped", true, 0, 1, 0}}) {
    SCOPED_TRACE(c.name);
    // The feed is stopped as it hands out its first path.
    FakeFeed stopping(paths);
    stopping.beforeEach = [&](const std::string&) { stopping.requestStop(); };
    VectorSource plain(paths);
    IGet* source = c.stopped ? static_cast<IGet*>(&stopping) : &plain;
    RecordingSink results;
    SearchCounts counts;
    std::string text = "needle";
    Seeker seeker(text, source, &results);
    seeker.setCounts(&counts).startSearch();
    EXPECT_EQ(counts.searched.load(), c.searched);
    EXPECT_EQ(counts.cutShort.load(), c.cutShort);
    EXPECT_EQ(counts.bytesRead.load(), c.bytes);
    EXPECT_EQ(results.items().size(), c.stopped ? 0u : 1u);
  }
}

TEST(SeekerPathTest, DirectoryAndFifoAreSkippedWithoutHanging) {
  ScratchDir dir;
  std::string sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string hit = dir.write("hit.txt", "needle\n");

  // The empty text matches every regular file it can open, so only the type check
  // keeps these two out.
  for (const std::string& text : {std::string(), std::string("needle")}) {
    SCOPED_TRACE("text '" + text + "'");
    Outcome out;
    bool inTime = swarmtest::finishWithin(
        "the search of a directory and a FIFO",
        [&] {
          out = searchPaths(text, {sub, fifo, sub + "/", hit});
        },
        [&] {
          // A reader blocked in open() or read() on the FIFO is released
          // by a writer that comes and goes.
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        });
    EXPECT_TRUE(inTime) << "the search did not return within the hang limit";
    EXPECT_THAT(out.results, ElementsAre(hit));
    EXPECT_THAT(out.errors, IsEmpty());
  }
}

// Searches `path` as uid/gid 65534 in a child process. Exit codes: 0 nothing saved
// anywhere, 1 something saved, 3 the file was readable after all.
swarmtest::ChildOutcome searchAsNobody(const std::string& path) {
  return swarmtest::runAsNobody([&](std::string&) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) return 3;
    Outcome out = searchPaths("", {path});
    return out.results.empty() && out.errors.empty() ? 0 : 1;
  });
}

TEST(SeekerPathTest, UnreadableFileGoesNowhere) {
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.write("locked.txt", "needle\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  if (::geteuid() == 0) {
    swarmtest::ChildOutcome run = searchAsNobody(locked);
    if (!run.ran()) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.exitCode, 0) << "0: nothing saved, 1: something saved, 3: file readable "
                               << run.failure;
    return;
  }
  int fd = ::open(locked.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "this user can read a file with mode 000";
  }
  std::string hit = dir.write("hit.txt", "needle\n");
  Outcome out = searchPaths("", {locked, hit});
  EXPECT_THAT(out.results, ElementsAre(hit));
  EXPECT_THAT(out.errors, IsEmpty());
}

// A regular file whose read fails part way: /proc/self/mem reads the process's own
// memory from offset 0, which is never mapped, and fails with EIO.
TEST(SeekerPathTest, FailedReadBecomesAnErrorEntry) {
  const std::string mem = "/proc/self/mem";
  struct stat st;
  if (::stat(mem.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    GTEST_SKIP() << mem << " is not a regular file here";
  int fd = ::open(mem.c_str(), O_RDONLY);
  if (fd < 0) GTEST_SKIP() << mem << " cannot be opened here";
  char c;
  ssize_t n = ::read(fd, &c, 1);
  int err = errno;
  ::close(fd);
  if (n >= 0) GTEST_SKIP() << "reading " << mem << " does not fail here";

  ScratchDir dir;
  std::string hit = dir.write("hit.txt", "needle\n");
  Outcome out = searchPaths("needle", {mem, hit});
  EXPECT_THAT(out.results, ElementsAre(hit));
  EXPECT_THAT(out.errors, ElementsAre(std::string(std::strerror(err)) + ": " + mem));
}

// A file, or a directory on its path, swapped for a symbolic link to something
// outside the tree between the walk and the open: the link is not followed, and the
// file counts as vanished (no match, no entry). Unswapped files below the same root,
// a path longer than PATH_MAX among them, are searched as usual.
TEST(SeekerPathTest, LinksSwappedInBelowTheRootAreNotFollowed) {
  ScratchDir outside;
  outside.write("secret.txt", "needle\n");
  outside.write("dir/f.txt", "needle\n");
  ScratchDir tree;
  const std::string root = tree.path();
  tree.write("file.txt", "nothing\n");
  tree.write("d/f.txt", "nothing\n");
  tree.write("plain.txt", "needle\n");
  const std::vector<std::string> chain =
      swarmtest::makeDeepChain(root, std::string(200, 'c'), 22, "deep.txt", "needle\n");
  ASSERT_GT(chain.back().size(), static_cast<size_t>(PATH_MAX));
  // Each swap just before its path goes out: after the walk listed it.
  std::vector<std::string> paths;
  for (const char* rel : {"file.txt", "d/f.txt", "plain.txt"}) paths.push_back(root + "/" + rel);
  paths.push_back(chain.back());
  FakeFeed source(paths);
  source.withRoot(root).beforeEach = [&](const std::string& path) {
    const std::string rel = path.substr(root.size() + 1);
    if (rel == "file.txt") {
      ASSERT_EQ(::unlink((root + "/file.txt").c_str()), 0);
      ASSERT_EQ(::symlink((outside.path() + "/secret.txt").c_str(), (root + "/file.txt").c_str()),
                0);
    } else if (rel == "d/f.txt") {
      ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/d.old").c_str()), 0);
      ASSERT_EQ(::symlink((outside.path() + "/dir").c_str(), (root + "/d").c_str()), 0);
    }
  };
  RecordingSink results, errors;
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors).startSearch();
  EXPECT_THAT(results.items(), ElementsAre(root + "/plain.txt", chain.back()));
  EXPECT_THAT(errors.items(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The loop over the source.

TEST(SeekerLoopTest, EmptySourceIsAskedOnceAndNothingIsSaved) {
  VectorSource source({});
  RecordingSink results;
  RecordingSink errors;
  std::string text;
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors).startSearch();
  EXPECT_EQ(source.hasMoreCalls, 1);
  EXPECT_EQ(source.gets, 0);
  EXPECT_THAT(results.items(), IsEmpty());
  EXPECT_THAT(errors.items(), IsEmpty());
}

TEST(SeekerLoopTest, PathHandedOutTwiceIsSavedTwiceInSourceOrder) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "needle\n");
  std::string b = dir.write("b.txt", "nothing\n");
  std::string c = dir.write("c.txt", "the needle\n");
  VectorSource source({a, b, c, a});
  RecordingSink results;
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  seeker.startSearch();
  EXPECT_THAT(results.items(), ElementsAre(a, c, a));
  EXPECT_EQ(source.gets, 4);
  EXPECT_EQ(source.hasMoreCalls, 5);
}

// ---------------------------------------------------------------------------
// Sinks that fail.

TEST(SeekerSinkTest, StandardErrorFromResultSinkBecomesAnEntryAndTheSearchGoesOn) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "needle\n");
  std::string b = dir.write("b.txt", "needle\n");
  VectorSource source({a, b});
  FaultySink results = boomFor({a});
  RecordingSink errors;
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors).startSearch();
  EXPECT_THAT(results.items(), ElementsAre(b));
  EXPECT_THAT(errors.items(), ElementsAre("boom: " + a));
}

TEST(SeekerSinkTest, WithoutErrorSinkAFailingSaveIsDroppedAndTheSearchGoesOn) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "needle\n");
  std::string b = dir.write("b.txt", "needle\n");
  VectorSource source({a, b});
  FaultySink results = boomFor({a});
  std::string text = "needle";
  // Made by the factory: no error sink unless one is set.
  Seeker* seeker = createSeeker();
  seeker->initialize(text, &source, &results);
  EXPECT_NO_THROW(seeker->startSearch());
  delete seeker;
  EXPECT_THAT(results.items(), ElementsAre(b));
}

TEST(SeekerSinkTest, SettingANullErrorSinkRemovesIt) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "needle\n");
  VectorSource source({a});
  FaultySink results = boomFor({a});
  RecordingSink errors;
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors).setErrorOut(nullptr).startSearch();
  EXPECT_THAT(errors.items(), IsEmpty());
}

TEST(SeekerSinkTest, NonStandardExceptionFromResultSinkPropagates) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "needle\n");
  VectorSource source({a, a});
  FaultySink results(FaultySink::always(), FaultySink::What::nonStandard);
  RecordingSink errors;
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors);
  EXPECT_THROW(seeker.startSearch(), int);
  EXPECT_EQ(source.gets, 1);
  EXPECT_THAT(errors.items(), IsEmpty());
}

TEST(SeekerSinkTest, FailingErrorSinkPropagates) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "needle\n");
  VectorSource source({a});
  FaultySink results = boomFor({a});
  FaultySink errors(FaultySink::always(), FaultySink::What::standard, "error sink down");
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors);
  EXPECT_THROW(seeker.startSearch(), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Configuration.

TEST(SeekerConfigTest, InitializeKeepsTheErrorSinkAndReplacesTheText) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "alpha\n");
  std::string b = dir.write("b.txt", "beta\n");
  RecordingSink errors;
  Seeker seeker;
  seeker.setErrorOut(&errors);

  VectorSource first({a, b});
  RecordingSink firstResults;
  std::string alpha = "alpha";
  seeker.initialize(alpha, &first, &firstResults);
  seeker.startSearch();
  EXPECT_THAT(firstResults.items(), ElementsAre(a));

  // A second search with another text and a failing sink: the new text is used
  // and the error sink set before the first initialize still receives entries.
  VectorSource second({a, b});
  FaultySink secondResults = boomFor({b});
  std::string beta = "beta";
  seeker.initialize(beta, &second, &secondResults);
  seeker.startSearch();
  EXPECT_THAT(secondResults.items(), IsEmpty());
  EXPECT_THAT(errors.items(), ElementsAre("boom: " + b));
}

// Ignoring case is a setting of its own: the same Seeker and text search again
// with it on and off, and it survives initialize like the error sink.
TEST(SeekerConfigTest, IgnoreCaseSwitchesTheComparisonForTheNextSearch) {
  ScratchDir dir;
  const std::string upper = dir.write("upper.txt", "A NEEDLE\n");
  const std::string lower = dir.write("lower.txt", "a needle\n");
  const std::string other = dir.write("other.txt", "a needle\xc3\x89\n");
  std::string text = "Needle";
  Seeker seeker;
  auto run = [&](const std::string& t) {
    VectorSource source({upper, lower, other});
    RecordingSink results;
    std::string copy = t;
    seeker.initialize(copy, &source, &results);
    seeker.startSearch();
    return results.items();
  };
  EXPECT_THAT(run(text), IsEmpty());
  seeker.setIgnoreCase(true);
  EXPECT_THAT(run(text), ElementsAre(upper, lower, other));
  EXPECT_THAT(run("NEEDLE\xc3\xa9"), IsEmpty()) << "a byte above 127 compares exactly";
  EXPECT_THAT(run("NEEDLE\xc3\x89"), ElementsAre(other));
  seeker.setIgnoreCase(false);
  EXPECT_THAT(run(text), IsEmpty());
  EXPECT_THAT(run("NEEDLE"), ElementsAre(upper));
}

TEST(SeekerConfigTest, TextIsCopied) {
  ScratchDir dir;
  std::string a = dir.write("a.txt", "needle\n");
  VectorSource source({a});
  RecordingSink results;
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  text = "other";
  seeker.startSearch();
  EXPECT_THAT(results.items(), ElementsAre(a));
}

// ---------------------------------------------------------------------------
// Positions: a feed and sinks that keep positions.

// Records "<line>@<position>" for a reported entry and "<item>@-" for save(); throws
// std::runtime_error("boom") for the items in `failFor`, either way.
class PositionedSink : public ISave {
 public:
  explicit PositionedSink(std::set<std::string> failFor = {}) : failFor_(std::move(failFor)) {}
  void save(std::string& item) override { record(item, "-"); }
  void report(const Report::Entry& e) override {
    record(Report::line(e), e.position == Report::kNoPosition ? "-" : std::to_string(e.position));
  }
  std::vector<std::string> items;

 private:
  void record(const std::string& item, const std::string& at) {
    if (failFor_.count(item) != 0) throw std::runtime_error("boom");
    items.push_back(item + "@" + at);
  }
  std::set<std::string> failFor_;
};

// Whether the source is a feed and the sinks keep positions decides what the sinks
// get; the entries keep the position of their path. The result sink fails
// for c.txt, so that an error entry comes from it.
TEST(SeekerPositionTest, EntriesCarryThePositionOfTheirPathWhenBothSidesKeepPositions) {
  ScratchDir dir;
  const std::string a = dir.write("a.txt", "needle\n");
  const std::string b = dir.write("b.txt", "nothing\n");
  const std::string c = dir.write("c.txt", "needle\n");
  const std::vector<std::string> paths{c, a, b, a};
  const std::vector<std::uint64_t> positions{7, 2, 40, 9};
  struct Case {
    const char* name;
    bool positionedSource, positionedResults, positionedErrors;
    std::vector<std::string> results, errors;
  };
  const std::vector<Case> cases = {
      {"all positioned", true, true, true, {a + "@2", a + "@9"}, {"boom: " + c + "@7"}},
      {"positioned results only", true, true, false, {a + "@2", a + "@9"}, {"boom: " + c + "@-"}},
      {"positioned errors only", true, false, true, {a + "@-", a + "@-"}, {"boom: " + c + "@7"}},
      {"plain sinks", true, false, false, {a + "@-", a + "@-"}, {"boom: " + c + "@-"}},
      {"plain source", false, true, true, {a + "@-", a + "@-"}, {"boom: " + c + "@-"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeFeed positioned(paths, positions);
    VectorSource plain(paths);
    IGet* source = k.positionedSource ? static_cast<IGet*>(&positioned) : &plain;
    // A sink's plain face alone: ISave is what the Seeker is given either way.
    PositionedSink results({c}), errors;
    RecordingSink plainErrors;
    FaultySink boomResults = boomFor({c});
    ISave* resultSink = k.positionedResults ? static_cast<ISave*>(&results) : &boomResults;
    ISave* errorSink = k.positionedErrors ? static_cast<ISave*>(&errors) : &plainErrors;
    std::string text = "needle";
    Seeker seeker(text, source, resultSink);
    seeker.setErrorOut(errorSink).startSearch();

    std::vector<std::string> gotResults = results.items;
    if (!k.positionedResults)
      for (const std::string& r : boomResults.items()) gotResults.push_back(r + "@-");
    std::vector<std::string> gotErrors = errors.items;
    if (!k.positionedErrors)
      for (const std::string& e : plainErrors.items()) gotErrors.push_back(e + "@-");
    EXPECT_EQ(gotResults, k.results);
    EXPECT_EQ(gotErrors, k.errors);
    if (k.positionedSource) {
      EXPECT_EQ(positioned.gets, 0);
      EXPECT_EQ(positioned.holds, 4);
      EXPECT_EQ(positioned.endedHolds, 4);
    }
  }
}

// An error sink that wants an entry's parts apart gets the text and the path
// separately, with the path's position when the source keeps positions; nothing
// reaches its plain face.
class PartsSink : public ISave {
 public:
  void save(std::string& item) override { joined.push_back(item); }
  void report(const Report::Entry& e) override {
    parts.push_back(
        std::string(e.text) + "|" + std::string(e.path) + "|" +
        (e.position == Report::kNoPosition ? std::string("-") : std::to_string(e.position)));
  }
  std::vector<std::string> joined, parts;
};

TEST(SeekerPositionTest, AnErrorSinkThatWantsThePartsGetsThemApart) {
  ScratchDir dir;
  const std::string a = dir.write("a.txt", "needle\n");
  const std::string c = dir.write("c.txt", "needle\n");
  for (bool positionedSource : {true, false}) {
    SCOPED_TRACE(positionedSource);
    FakeFeed positioned({c, a}, {7, 2});
    VectorSource plain({c, a});
    IGet* source = positionedSource ? static_cast<IGet*>(&positioned) : &plain;
    FaultySink results = boomFor({c});
    PartsSink errors;
    std::string text = "needle";
    Seeker seeker(text, source, &results);
    seeker.setErrorOut(&errors).startSearch();
    EXPECT_THAT(results.items(), ElementsAre(a));
    EXPECT_THAT(errors.parts, ElementsAre("boom|" + c + "|" + (positionedSource ? "7" : "-")));
    EXPECT_TRUE(errors.joined.empty());
  }
}

// ---------------------------------------------------------------------------
// A source that offers jobs: large files split into ranges.

// File sizes around the threshold and the range edges, the text at the start, at
// the end, cut by the end, across a range edge, absent: what is saved is what the plain source
// gives, only files over the threshold are split (into ranges of the set size, all
// but the first posted unless the first holds the text), and every hold is released.
TEST(SeekerRangesTest, LargeFilesAreSplitAndGiveTheSequentialOutcome) {
  ScratchDir dir;
  FileSystem::RangeSettings settings;
  settings.threshold = 100;
  settings.rangeSize = 32;
  struct Case {
    size_t size;
    long textAt;  // -1: absent
    size_t expectedPieces;
  };
  const Case cases[] = {
      {99, 0, 0},   {100, 94, 0},  {101, -1, 3},    {101, 95, 3},  {101, 0, 3},
      {128, 29, 3}, {128, 32, 3},  {129, 124, 4},   {129, 123, 4}, {200, 61, 6},
      {200, -1, 6}, {200, 194, 6}, {1000, 500, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, text at " + std::to_string(c.textAt));
    std::string content(c.size, 'x');
    if (c.textAt >= 0) content.replace(static_cast<size_t>(c.textAt), 6, "needle");
    content.resize(c.size);
    const std::string path = dir.write("f", content);
    const Outcome plain = searchPaths("needle", {path});

    FakeFeed source({path});
    source.withJobs();
    RecordingSink results, errors;
    std::string text = "needle";
    Seeker seeker(text, &source, &results);
    seeker.setErrorOut(&errors).setRangeSettings(settings).startSearch();
    EXPECT_EQ(results.items(), plain.results);
    EXPECT_EQ(errors.items(), plain.errors);
    const bool whole = c.textAt >= 0 && static_cast<size_t>(c.textAt) + 6 <= c.size;
    EXPECT_EQ(results.items().size(), whole ? 1u : 0u);
    // The first range settles a file whose text it holds: nothing is posted then.
    const bool inFirst = whole && static_cast<size_t>(c.textAt) + 6 <= 32 + 5;
    EXPECT_EQ(source.posted, c.expectedPieces == 0 || inFirst
                                 ? std::vector<size_t>{}
                                 : std::vector<size_t>{c.expectedPieces});
    EXPECT_EQ(source.holds, 1);
    EXPECT_EQ(source.endedHolds, 1);
  }
}

// Every lease ends, whichever way the search of its file ends: its hold is released
// once, and a descriptor opened ahead goes back to the feed. The files: a match, a
// miss, a missing file, a directory, and a large file that is split into ranges whose
// text is in a later range.
TEST(SeekerLeaseTest, EveryLeaseEndsOnEveryPath) {
  ScratchDir dir;
  const std::string hit = dir.write("hit", "needle\n");
  const std::string miss = dir.write("miss", "nothing\n");
  const std::string big = dir.write("big", std::string(60, 'x') + "needle" + std::string(40, 'y'));
  const std::vector<std::string> paths{hit, miss, dir.file("missing"), dir.path(), big};
  FileSystem::RangeSettings tiny;
  tiny.threshold = 4;
  tiny.rangeSize = 16;
  using What = FaultySink::What;
  struct Case {
    const char* name;
    FaultySink::When resultsFail;  // null: the result sink keeps everything
    What how;
    bool errorSinkFails;
    int stopAt;  // the path, from 1, whose hand-out stops the feed; 0: none
    int leases;  // leases handed out
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"every file searched", nullptr, What::standard, false, 0, 5, {hit, big}},
      {"a failing report becomes an entry",
       FaultySink::forItems({hit}),
       What::standard,
       false,
       0,
       5,
       {big}},
      {"a split file's failing report",
       FaultySink::forItems({big}),
       What::standard,
       false,
       0,
       5,
       {hit}},
      {"a non-standard exception leaves",
       FaultySink::forItems({hit}),
       What::nonStandard,
       false,
       0,
       1,
       {}},
      {"out of memory leaves", FaultySink::forItems({big}), What::outOfMemory, false, 0, 5, {hit}},
      {"a failing error sink leaves", FaultySink::forItems({hit}), What::standard, true, 0, 1, {}},
      {"a stop as a file goes out", nullptr, What::standard, false, 2, 2, {hit}},
      {"a stop as the split file goes out", nullptr, What::standard, false, 5, 5, {hit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFeed feed(paths);
    feed.withJobs().openingAhead();
    int handedOut = 0;
    feed.beforeEach = [&](const std::string&) {
      if (++handedOut == c.stopAt) feed.requestStop();
    };
    FaultySink results(
        c.resultsFail ? c.resultsFail : [](const std::string&, int) { return false; }, c.how);
    FaultySink errors([&](const std::string&, int) { return c.errorSinkFails; }, What::standard,
                      "down");
    std::string text = "needle";
    Seeker seeker(text, &feed, &results);
    seeker.setErrorOut(&errors).setRangeSettings(tiny);
    try {
      seeker.startSearch();
    } catch (...) {
      // What leaves the search is not the question here.
    }
    EXPECT_EQ(results.items(), c.results);
    EXPECT_EQ(feed.holds, c.leases);
    EXPECT_EQ(feed.endedHolds, feed.holds) << "a hold was not released, or released twice";
    EXPECT_GT(feed.openedAhead, 0);
    EXPECT_EQ(feed.takenBack, feed.openedAhead) << "a descriptor opened ahead did not come back";
    EXPECT_EQ(feed.leaves, 1);
  }
}

// A lease moved on keeps its one hold and its descriptor; a lease moved onto ends
// the one it held first.
TEST(SeekerLeaseTest, AMovedLeaseEndsOnce) {
  ScratchDir dir;
  const std::string a = dir.write("a", "x");
  const std::string b = dir.write("b", "x");
  FakeFeed feed({a, b});
  feed.openingAhead();
  {
    FileSystem::Lease first;
    ASSERT_TRUE(feed.next(first));
    FileSystem::Lease second;
    ASSERT_TRUE(feed.next(second));
    FileSystem::Lease moved(std::move(first));
    EXPECT_FALSE(first.granted());
    EXPECT_EQ(moved.path, a);
    EXPECT_TRUE(moved.opened.valid());
    EXPECT_EQ(feed.endedHolds, 0);
    moved = std::move(second);
    EXPECT_EQ(moved.path, b);
    EXPECT_EQ(feed.endedHolds, 1);
    EXPECT_EQ(feed.takenBack, 1);
  }
  EXPECT_EQ(feed.endedHolds, 2);
  EXPECT_EQ(feed.takenBack, 2);
  FileSystem::Lease none;
  EXPECT_FALSE(feed.next(none));
  EXPECT_FALSE(none.granted());
}

// Paths that are not split go the way they go today, and each hold is released: a
// missing file, a directory, the empty text, a text with a newline, a failing sink.
TEST(SeekerRangesTest, WhatIsNotSplitIsSearchedAsBefore) {
  ScratchDir dir;
  FileSystem::RangeSettings tiny;
  tiny.threshold = 4;
  tiny.rangeSize = 2;
  const std::string big = dir.write("big", std::string(50, 'x') + "needle" + std::string(50, 'y'));
  const std::vector<std::string> paths = {dir.file("missing"), dir.path(), big, ""};
  for (const std::string text : {"needle", "", "le\nyy", "absent"}) {
    SCOPED_TRACE("text '" + text + "'");
    const Outcome plain = searchPaths(text, paths);
    FakeFeed source(paths);
    source.withJobs();
    RecordingSink results, errors;
    std::string t = text;
    Seeker seeker(t, &source, &results);
    seeker.setErrorOut(&errors).setRangeSettings(tiny).startSearch();
    EXPECT_EQ(results.items(), plain.results);
    EXPECT_EQ(errors.items(), plain.errors);
    EXPECT_EQ(source.holds, 4);
    EXPECT_EQ(source.endedHolds, 4);
    EXPECT_EQ(source.posted.size(), text == "needle" || text == "absent" ? 1u : 0u);
  }
  FakeFeed source({big});
  source.withJobs();
  FaultySink results = boomFor({big});
  RecordingSink errors;
  std::string text = "needle";
  Seeker seeker(text, &source, &results);
  seeker.setErrorOut(&errors).setRangeSettings(tiny).startSearch();
  EXPECT_THAT(errors.items(), ElementsAre("boom: " + big)) << "a split file's save that fails";
  EXPECT_EQ(source.endedHolds, 1);
}

// The ranges that another thread scans search the way the owner does: with its
// case mode.
TEST(SeekerRangesTest, RangesScannedElsewhereKeepTheCaseMode) {
  ScratchDir dir;
  FileSystem::RangeSettings tiny;
  tiny.threshold = 4;
  tiny.rangeSize = 8;
  const std::string big = dir.write("big", std::string(50, 'x') + "NeEdLe" + std::string(50, 'y'));
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "ignoring case" : "exact");
    FakeFeed source({big});
    source.withJobs();
    RecordingSink results;
    std::string text = "needle";
    Seeker seeker(text, &source, &results);
    seeker.setIgnoreCase(ignore).setRangeSettings(tiny).startSearch();
    EXPECT_EQ(results.items(), ignore ? std::vector<std::string>{big} : std::vector<std::string>{});
    EXPECT_EQ(source.posted, std::vector<size_t>{13});
  }
}

// A file split into ranges and read to its end without the text is searched, not cut
// short, as is one whose text a later range holds: the counts are those of the file
// searched whole.
TEST(SeekerRangesTest, SplitFileCountsAsSearchedWhateverRangeDecides) {
  ScratchDir dir;
  FileSystem::RangeSettings tiny;
  tiny.threshold = 64;
  tiny.rangeSize = 16;
  struct Case {
    const char* name;
    long textAt;  // -1: absent
    bool found;
  };
  for (const Case& c : {Case{"absent", -1, false}, Case{"in the first range", 2, true},
                        Case{"in the last range", 190, true}}) {
    SCOPED_TRACE(c.name);
    std::string content(200, 'x');
    if (c.textAt >= 0) content.replace(static_cast<size_t>(c.textAt), 6, "needle");
    const std::string big = dir.write("big", content);
    FakeFeed source({big});
    source.withJobs();
    RecordingSink results;
    SearchCounts counts;
    std::string text = "needle";
    Seeker seeker(text, &source, &results);
    seeker.setCounts(&counts).setRangeSettings(tiny).startSearch();
    EXPECT_EQ(results.items(),
              c.found ? std::vector<std::string>{big} : std::vector<std::string>{});
    EXPECT_EQ(counts.searched.load(), 1u);
    EXPECT_EQ(counts.cutShort.load(), 0u);
    // Ranges overlap by the text's length less one.
    if (!c.found) { EXPECT_GE(counts.bytesRead.load(), content.size()); }
  }
}

// The shared source of two Seekers, seen by one of them: passes everything to one
// Conveyor and notes the paths this Seeker took. The pieces this Seeker posts are
// left to the other consumers: finish() waits until they ran them all (or the job
// settled) before it asks the Conveyor to finish, so that every piece runs with the
// other Seeker's scanner on its own thread. One Seeker per object.
class LeavesPiecesToOthers : public IFeed, public IJobs {
 public:
  explicit LeavesPiecesToOthers(Conveyor& shared) : shared_(shared) {}
  bool hasMore() override { return shared_.hasMore(); }
  std::string get() override { return shared_.get(); }
  // The lease is the Conveyor's: it ends there.
  bool next(FileSystem::Lease& lease) override {
    const bool took = shared_.next(lease);
    if (took) took_.fetch_add(1);
    return took;
  }
  bool requestStop() override { return shared_.requestStop(); }
  const std::atomic<bool>& stopFlag() const override { return shared_.stopFlag(); }
  IJobs* jobs() override { return this; }
  void endHold() noexcept override { ADD_FAILURE() << "a lease came back here"; }
  void takeBack(FileSystem::Lease&) noexcept override { ADD_FAILURE() << "a lease came back"; }
  void useContext(Context* context) override { shared_.useContext(context); }
  void leave() override { shared_.leave(); }
  void post(Job& job, size_t pieces) override {
    counted_.emplace(job, pieces, std::this_thread::get_id());
    shared_.post(*counted_, pieces);
  }
  void finish(Job&) override {
    EXPECT_TRUE(swarmtest::waitUntil([&] { return counted_->allEnded() || counted_->settled(); }))
        << "no other consumer ran the pieces";
    shared_.finish(*counted_);
    if (counted_->ranHere()) ADD_FAILURE() << "a piece ran on the poster's thread";
    counted_.reset();
  }
  // Whether this Seeker took a path.
  bool tookOne() const { return took_.load() > 0; }

 private:
  // The posted job, passed on, with the pieces that ended and where they ran.
  class Counted final : public Job {
   public:
    Counted(Job& inner, size_t pieces, std::thread::id poster)
        : inner_(inner), pieces_(pieces), poster_(poster) {}
    void run(size_t piece, Context* runner) noexcept override {
      if (std::this_thread::get_id() == poster_) ranHere_.store(true);
      inner_.run(piece, runner);
      ended_.fetch_add(1);
    }
    bool settled() const noexcept override { return inner_.settled(); }
    bool allEnded() const { return ended_.load() == pieces_; }
    bool ranHere() const { return ranHere_.load(); }

   private:
    Job& inner_;
    const size_t pieces_;
    const std::thread::id poster_;
    std::atomic<size_t> ended_{0};
    std::atomic<bool> ranHere_{false};
  };

  Conveyor& shared_;
  std::atomic<int> took_{0};
  std::optional<Counted> counted_;
};

// Two Seekers of one text on one Conveyor, one exact and one ignoring case: the
// ranges of a split file that the other one scans inside its hasMore are scanned in
// the owner's case mode, not with the other's scanner. The file holds the text in
// mixed case in its last range alone; each Seeker owns it once.
TEST(SeekerRangesTest, TwoCaseModesOnOneConveyorEachFindTheirOwn) {
  ScratchDir dir;
  FileSystem::RangeSettings tiny;
  tiny.threshold = 4096;
  tiny.rangeSize = 1024;
  std::string content(16 * 1024, 'x');
  content.replace(content.size() - 100, 6, "NeEdLe");
  const std::string big = dir.write("big.txt", content);
  for (bool ownerIgnoresCase : {false, true}) {
    SCOPED_TRACE(ownerIgnoresCase ? "the case-blind Seeker owns the file" : "the exact one does");
    Conveyor files(std::string(dir.path()), {"*.txt"}, false, Sifter::bfs);
    files.startBuild();
    LeavesPiecesToOthers ownerSide(files), otherSide(files);
    RecordingSink ownerResults, otherResults;
    std::string text = "needle";
    Seeker owner(text, &ownerSide, &ownerResults);
    Seeker other(text, &otherSide, &otherResults);
    owner.setIgnoreCase(ownerIgnoresCase).setRangeSettings(tiny);
    other.setIgnoreCase(!ownerIgnoresCase).setRangeSettings(tiny);
    ASSERT_TRUE(swarmtest::finishWithin("two Seekers on one Conveyor", [&] {
      // The other Seeker starts once the owner holds the file, and then waits in
      // hasMore for the owner's pieces.
      std::thread first([&] { owner.startSearch(); });
      const bool held = swarmtest::waitUntil([&] { return ownerSide.tookOne(); });
      std::thread second([&] { other.startSearch(); });
      first.join();
      second.join();
      EXPECT_TRUE(held);
      files.waitForFinish();
    }));
    EXPECT_FALSE(otherSide.tookOne());
    EXPECT_EQ(ownerResults.items(),
              ownerIgnoresCase ? std::vector<std::string>{big} : std::vector<std::string>{});
    EXPECT_THAT(otherResults.items(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// A recorder: what the Seeker reads whole is shown to it.

// Keeps, for each file that a session saw through to its end, the bytes it was given;
// start() takes every file but those named in `refuse`. Counts sessions. One session
// per searching thread, as IFileRecorder says; the recorder's own state is locked.
class KeepingRecorder final : public IFileRecorder {
 public:
  explicit KeepingRecorder(std::set<std::string> refuse = {}) : refuse_(std::move(refuse)) {}
  std::unique_ptr<Session> session() override {
    std::lock_guard<std::mutex> lock(mtx_);
    ++sessions_;
    return std::make_unique<Kept>(*this);
  }
  std::map<std::string, std::string> whole() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return whole_;
  }
  int sessions() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return sessions_;
  }

 private:
  class Kept final : public Session {
   public:
    explicit Kept(KeepingRecorder& owner) : owner_(owner) {}
    bool start(const std::string& path, int) override {
      if (owner_.refuse_.count(path) != 0) return false;
      path_ = path;
      bytes_.clear();
      return true;
    }
    void add(const char* data, size_t size) override { bytes_.append(data, size); }
    void finish(int, bool whole) override {
      if (!whole) return;
      std::lock_guard<std::mutex> lock(owner_.mtx_);
      owner_.whole_[path_] = bytes_;
    }

   private:
    KeepingRecorder& owner_;
    std::string path_, bytes_;
  };

  const std::set<std::string> refuse_;
  mutable std::mutex mtx_;
  int sessions_ = 0;
  std::map<std::string, std::string> whole_;
};

// Over a source without jobs, plain or positioned, a Seeker with a recorder finds
// what it finds without one, and shows the recorder every file it takes whole, read
// to its end also when the text comes first; a file the recorder refuses, a missing
// file and an empty path are found or skipped as usual and recorded not at all.
TEST(SeekerRecorderTest, SourceWithoutRangesFindsAndRecords) {
  ScratchDir dir;
  const std::string early = "needle\n" + std::string(3 * kBlock, 'x') + "\nend\n";
  const std::string a = dir.write("a.txt", early);
  const std::string b = dir.write("b.txt", "nothing here\n");
  const std::string c = dir.write("c.txt", "the needle\n");
  const std::string empty = dir.write("empty.txt", "");
  const std::vector<std::string> paths{a, b, dir.file("missing.txt"), "", c, empty};
  for (bool positioned : {false, true}) {
    SCOPED_TRACE(positioned ? "positioned source" : "plain source");
    FakeFeed positionedSource(paths, {3, 5, 8, 9, 11, 12});
    VectorSource plainSource(paths);
    IGet* source = positioned ? static_cast<IGet*>(&positionedSource) : &plainSource;
    PositionedSink results;
    KeepingRecorder recorder({c});
    std::string text = "needle";
    Seeker seeker(text, source, &results);
    seeker.setRecorder(&recorder).startSearch();
    EXPECT_THAT(results.items,
                ElementsAre(a + (positioned ? "@3" : "@-"), c + (positioned ? "@11" : "@-")));
    EXPECT_EQ(recorder.sessions(), 1);
    EXPECT_EQ(recorder.whole(),
              (std::map<std::string, std::string>{{a, early}, {b, "nothing here\n"}, {empty, ""}}));
  }
}

}  // namespace
