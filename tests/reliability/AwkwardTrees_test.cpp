// Trees that are hard to walk or to read: directories the searcher may not open,
// symbolic-link loops, names with newlines, backslashes, spaces and bytes that are
// not UTF-8, paths near and past the path length limit, a directory of 100,000
// entries, and sparse files of several gigabytes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/reliability/Harness.h"

namespace {

const std::string kText = "awkward\x03text";

// Paths handed out, each once: fails naming any path handed out more often.
std::set<std::string> handedOnce(const RunOutcome& out) {
  std::set<std::string> paths;
  for (const auto& [path, n] : out.handedOut) {
    EXPECT_EQ(n, 1) << "handed out " << n << " times: " << printable(path);
    paths.insert(path);
  }
  return paths;
}

std::set<std::string> reportedOnce(const RunOutcome& out) {
  std::set<std::string> paths;
  for (const std::string& m : out.matches)
    EXPECT_TRUE(paths.insert(m).second) << "reported twice: " << printable(m);
  return paths;
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// ---------------------------------------------------------------------------
// Permissions

// Searched by uid 65534: a directory it may not open hides everything below it,
// a directory it may list but not enter yields names whose files cannot be opened,
// and an unreadable file is skipped. None of it is an error, and the walk goes on
// with the directories after them.
TEST(UnreadableParts, AreSkippedSilentlyAndTheRestIsSearched) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  writeFile(root + "/ok.txt", kText);
  writeFile(root + "/unreadable.txt", kText, 0);
  makeDir(root + "/locked");
  writeFile(root + "/locked/hidden.txt", kText);
  makeDir(root + "/locked/deeper");
  writeFile(root + "/locked/deeper/x.txt", kText);
  makeDir(root + "/listonly");
  writeFile(root + "/listonly/a.txt", kText);
  makeDir(root + "/listonly/sub");
  writeFile(root + "/listonly/sub/c.txt", kText);
  makeDir(root + "/searchonly");
  writeFile(root + "/searchonly/b.txt", kText);
  makeDir(root + "/zafter");
  writeFile(root + "/zafter/z.txt", kText);
  check(::chmod((root + "/locked").c_str(), 0) == 0, "chmod");
  check(::chmod((root + "/listonly").c_str(), 0444) == 0, "chmod");
  check(::chmod((root + "/searchonly").c_str(), 0111) == 0, "chmod");

  const std::set<std::string> mustHandOut = {root + "/ok.txt", root + "/unreadable.txt",
                                             root + "/zafter/z.txt"};
  // Listed from a directory that cannot be entered: found or not depending on
  // whether the listing needs to look at the entry itself, never readable.
  const std::string listedOnly = root + "/listonly/a.txt";
  for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
    for (int workers : {1, 6}) {
      SCOPED_TRACE(std::string(order == Sifter::bfs ? "bfs" : "dfs") + ", " +
                   std::to_string(workers) + " workers");
      RunOptions opt;
      opt.root = root;
      opt.text = kText;
      opt.workers = workers;
      opt.order = order;
      ChildRun run = runPipelineAsNobody(opt);
      if (!run.outcome) GTEST_SKIP() << run.skipReason;
      std::set<std::string> handed = handedOnce(*run.outcome);
      std::set<std::string> extra;
      for (const std::string& p : handed)
        if (mustHandOut.count(p) == 0 && p != listedOnly) extra.insert(p);
      for (const std::string& p : mustHandOut) EXPECT_EQ(handed.count(p), 1u) << p;
      EXPECT_TRUE(extra.empty()) << "handed out from a closed directory: " << *extra.begin();
      EXPECT_EQ(reportedOnce(*run.outcome),
                (std::set<std::string>{root + "/ok.txt", root + "/zafter/z.txt"}));
      EXPECT_TRUE(run.outcome->errors.empty()) << run.outcome->errors[0];
    }
  }

  // A start directory that cannot be opened gives nothing, and no error.
  RunOptions opt;
  opt.root = root + "/locked";
  opt.text = kText;
  ChildRun run = runPipelineAsNobody(opt);
  if (!run.outcome) GTEST_SKIP() << run.skipReason;
  EXPECT_TRUE(run.outcome->handedOut.empty());
  EXPECT_TRUE(run.outcome->matches.empty());
  EXPECT_TRUE(run.outcome->errors.empty());
}

// ---------------------------------------------------------------------------
// Symbolic links

// Links are never followed by the walk: loops through ".", "..", each other or an
// absolute path end nowhere, and a link to a file is not a file of the tree. The
// start path itself may be a link; it is walked under the name given.
TEST(SymbolicLinks, LoopsAndLinksAreNotFollowed) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  writeFile(root + "/a.txt", kText);
  makeDir(root + "/sub");
  writeFile(root + "/sub/b.txt", kText);
  struct Link {
    const char* target;
    std::string at;
  };
  const Link links[] = {{".", root + "/self"},
                        {"..", root + "/up"},
                        {"loopB", root + "/loopA"},
                        {"loopA", root + "/loopB"},
                        {"..", root + "/sub/back"},
                        {"a.txt", root + "/link.txt"},
                        {"loop.txt", root + "/loop.txt"},
                        {"sub", root + "/sublink"}};
  for (const Link& l : links) check(::symlink(l.target, l.at.c_str()) == 0, "symlink " + l.at);
  check(::symlink(root.c_str(), (root + "/sub/abs").c_str()) == 0, "symlink abs");
  check(::symlink(root.c_str(), (dir.file("startlink")).c_str()) == 0, "symlink start");

  struct Case {
    const char* name;
    std::string start;
    Sifter::SearchType order;
  };
  const Case cases[] = {{"bfs", root, Sifter::bfs},
                        {"dfs", root, Sifter::dfs},
                        {"start through a link", dir.file("startlink"), Sifter::bfs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opt;
    opt.root = c.start;
    opt.text = kText;
    opt.workers = 4;
    opt.order = c.order;
    RunOutcome out = runWithDeadline(opt, c.name);
    const std::set<std::string> expected = {c.start + "/a.txt", c.start + "/sub/b.txt"};
    EXPECT_EQ(handedOnce(out), expected);
    EXPECT_EQ(reportedOnce(out), expected);
    EXPECT_TRUE(out.errors.empty());
  }
}

// ---------------------------------------------------------------------------
// Names

// Names are byte strings: newlines, backslashes, spaces, tabs and bytes that are
// not UTF-8 go through the walk and the search unchanged, in files and directories.
// The pattern rules still apply: a backslash in a name counts as a separator when
// the name is matched, and a trailing space is part of the extension.
TEST(OddNames, AreFoundAndReportedByteForByte) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  struct Name {
    std::string name;
    bool matches;  // the pattern *.txt takes it
  };
  const Name files[] = {
      {"new\nline.txt", true},
      {"back\\slash.txt", true},
      {"with space .txt", true},
      {" leading.txt", true},
      {"tab\tname.txt", true},
      {"\xff\xfe.txt", true},
      {"caf\xc3\xa9.TXT", true},
      {"*.txt", true},
      {".txt", true},
      {"-d.txt", true},
      {"\x01\x7f.txt", true},
      {"trailing.txt ", false},
      {"x.txt\\after-a-backslash", false},
      {"no-extension", false},
  };
  const std::string dirs[] = {"dir\nnewline", "dir\\backslash", "dir \xff\xfe", "dir.txt"};
  std::set<std::string> expected;
  std::vector<std::string> places = {root};
  for (const std::string& d : dirs) {
    makeDir(root + "/" + d);
    places.push_back(root + "/" + d);
  }
  for (const std::string& place : places) {
    for (const Name& f : files) {
      writeFile(place + "/" + f.name, "x\n" + kText + "\n");
      if (f.matches) expected.insert(place + "/" + f.name);
    }
    writeFile(place + "/without the text.txt", "x\n");
  }
  std::set<std::string> handedExpected = expected;
  for (const std::string& place : places) handedExpected.insert(place + "/without the text.txt");

  RunOptions opt;
  opt.root = root;
  opt.text = kText;
  opt.workers = 3;
  RunOutcome out = runWithDeadline(opt, "odd names");
  std::set<std::string> handed = handedOnce(out);
  for (const std::string& p : handedExpected)
    EXPECT_EQ(handed.count(p), 1u) << "not handed out: " << printable(p);
  for (const std::string& p : handed)
    EXPECT_EQ(handedExpected.count(p), 1u) << "handed out: " << printable(p);
  std::set<std::string> reported = reportedOnce(out);
  for (const std::string& p : expected)
    EXPECT_EQ(reported.count(p), 1u) << "not reported: " << printable(p);
  EXPECT_EQ(reported.size(), expected.size());
  EXPECT_TRUE(out.errors.empty());
}

// ---------------------------------------------------------------------------
// Path length

// `levels` nested directories named `component` below `root`, with a file f.txt
// holding the text in each (and in root). Returns the full path of each file,
// shallowest first.
std::vector<std::string> makeDeepChain(const std::string& root, const std::string& component,
                                       int levels) {
  return swarmtest::makeDeepChain(root, component, levels, "f.txt", kText);
}

// Lowers the soft limit on open descriptors while alive and puts the old one back,
// so that a walk holding one descriptor per level fails whatever the machine allows.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    check(::getrlimit(RLIMIT_NOFILE, &old_) == 0, "getrlimit");
    rlimit lowered = old_;
    lowered.rlim_cur = std::min(soft, old_.rlim_cur);
    check(::setrlimit(RLIMIT_NOFILE, &lowered) == 0, "setrlimit");
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit old_;
};

// A path of PATH_MAX bytes or more cannot be opened by name. What the pipeline
// does with such trees: every file whose path is shorter is found and reported;
// a file the walk reached (it opens directories relative to their parents) whose
// path is longer cannot be searched, and becomes one error entry
// "File name too long: <path>" instead of vanishing. The walks run with at most 256
// descriptors, and none is left open: a directory's descriptor closes once its
// subdirectories are open, so a chain holds two at a time however deep it goes,
// and every level is reached.
TEST(PathLength, FilesBeyondTheLimitAreSkippedAndTheRestFound) {
  struct Case {
    const char* name;
    size_t componentLength;
    int levels;
  };
  const Case cases[] = {
      {"long names, past the limit, 40 levels", 200, 40},
      {"short names, past the limit, 90 levels", 60, 90},
      {"1,900 one-letter levels, under the limit", 1, 1900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::string> files =
        makeDeepChain(dir.path(), std::string(c.componentLength, 'd'), c.levels);
    std::set<std::string> underLimit;
    std::multiset<std::string> everyTooLong;
    for (const std::string& f : files) {
      if (f.size() < PATH_MAX)
        underLimit.insert(f);
      else
        everyTooLong.insert("File name too long: " + f);
    }
    size_t descriptorsBefore = openDescriptors();
    ScopedDescriptorLimit fewDescriptors(256);
    RunOptions opt;
    opt.root = dir.path();
    opt.text = kText;
    opt.workers = 4;
    for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
      opt.order = order;
      RunOutcome out = runWithDeadline(opt, c.name);
      std::set<std::string> handed = handedOnce(out);
      for (const std::string& f : underLimit) EXPECT_EQ(handed.count(f), 1u) << f.size();
      EXPECT_EQ(reportedOnce(out), underLimit);
      std::multiset<std::string> expectedErrors;
      for (const std::string& f : handed)
        if (f.size() >= PATH_MAX) expectedErrors.insert("File name too long: " + f);
      EXPECT_EQ(std::multiset<std::string>(out.errors.begin(), out.errors.end()), expectedErrors);
      // The walk lists every directory of the chain, so every file is handed out.
      EXPECT_EQ(handed, std::set<std::string>(files.begin(), files.end()));
      EXPECT_EQ(expectedErrors, everyTooLong);
      std::printf("[ note     ] %s, %s: %zu files, %zu under PATH_MAX, %zu handed out\n", c.name,
                  order == Sifter::bfs ? "bfs" : "dfs", files.size(), underLimit.size(),
                  handed.size());
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
  }

  // A start path of PATH_MAX bytes or more cannot be opened: nothing, no error.
  ScratchDir dir;
  std::vector<std::string> files = makeDeepChain(dir.path(), std::string(250, 's'), 20);
  RunOptions opt;
  opt.root = files.back().substr(0, files.back().size() - 6);
  ASSERT_GE(opt.root.size(), static_cast<size_t>(PATH_MAX));
  opt.text = kText;
  RunOutcome out = runWithDeadline(opt, "over-long start path");
  EXPECT_TRUE(out.handedOut.empty());
  EXPECT_TRUE(out.matches.empty());
  EXPECT_TRUE(out.errors.empty());
}

// ---------------------------------------------------------------------------
// Size

// One directory of 100,000 files: each handed out once, the ten that hold the
// text reported; a name pattern picks exactly one of them.
TEST(WideDirectory, HundredThousandEntriesEachSearchedOnce) {
  ScratchDir dir;
  const std::string root = dir.file("wide");
  makeDir(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::set<std::string> all;
  std::set<std::string> holding;
  char name[32];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof name, "e%06d.txt", i);
    int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << name;
    if (i % 10000 == 1234) {
      writeAll(f, kText, name);
      holding.insert(root + "/" + name);
    }
    ::close(f);
    all.insert(root + "/" + name);
  }
  ::close(fd);

  RunOptions opt;
  opt.root = root;
  opt.text = kText;
  opt.workers = 8;
  RunOutcome out = runWithDeadline(opt, "100,000 entries");
  EXPECT_EQ(handedOnce(out), all);
  EXPECT_EQ(reportedOnce(out), holding);
  EXPECT_TRUE(out.errors.empty());

  opt.patterns = {"e041234.*"};
  opt.recursive = false;
  out = runWithDeadline(opt, "one name of 100,000");
  EXPECT_EQ(handedOnce(out), (std::set<std::string>{root + "/e041234.txt"}));
  EXPECT_EQ(reportedOnce(out), (std::set<std::string>{root + "/e041234.txt"}));
}

// Sparse files, read whole: the text a few bytes before the end of one of 4.5 GiB
// is found; one of 256 MiB of zeros is not. The files take no real disk space. One
// worker: parallel reads of holes contend in the kernel and only add time.
TEST(SparseFiles, TextNearTheEndOfSeveralGigabytesIsFound) {
  ScratchDir dir;
  const off_t kBig = (off_t{9} << 29) + 12345;  // 4.5 GiB and a bit
  const off_t kZeros = off_t{256} << 20;
  const std::string withText = dir.file("with-text.bin");
  const std::string zeros = dir.file("zeros.bin");
  for (const auto& [path, size] : {std::pair{withText, kBig}, std::pair{zeros, kZeros}}) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  const std::string tail = "\n" + kText + "\n";
  int fd = ::open(withText.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kBig - 100), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(withText.c_str(), &st), 0);
  if (st.st_blocks * 512 > 16 * 1024 * 1024)
    GTEST_SKIP() << "the scratch file system does not keep files sparse";

  RunOptions opt;
  opt.root = dir.path();
  opt.patterns = {"*.bin"};
  opt.text = kText;
  opt.workers = 1;
  RunOutcome out = runWithDeadline(opt, "sparse files");
  EXPECT_EQ(handedOnce(out), (std::set<std::string>{withText, zeros}));
  EXPECT_EQ(reportedOnce(out), std::set<std::string>{withText});
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
