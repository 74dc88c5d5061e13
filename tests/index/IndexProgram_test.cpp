// The search program's index options: a store that cannot be used leaves the plain
// search with one line on standard error; --index-info and --index-drop as commands.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "index/Index.h"
#include "tests/index/BindMount.h"
#include "tests/programs/ProgramRun.h"
#include "tests/support/StoreLine.h"

namespace {

// Both tests run the search program over a small tree in which two of three files hold "needle",
// and take the output of a run without index options as the expected result.
class IndexProgram : public ::testing::Test {
 protected:
  IndexProgram() {
    tmp.write("tree/a.txt", "needle here\n");
    tmp.write("tree/b.txt", "nothing\n");
    tmp.write("tree/sub/c.txt", "another needle\n");
  }
  // --ordered prints matches in walk order, so the outputs of two runs can be compared byte for
  // byte.
  std::vector<std::string> query(std::vector<std::string> extra) const {
    std::vector<std::string> a{"-d", tmp.file("tree"), "-r", "-p", "*.txt", "-s", "needle", "--ordered"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ScratchDir tmp{"index-program"};
};

TEST_F(IndexProgram, UnusableStoreLeavesThePlainSearchAndOneLine) {
  const RunResult plain = runProgram(SEARCH_BIN, query({}));
  ASSERT_EQ(plain.exitCode, 0);
  // Two unusable places: a folder within the searched tree, and below, a path already taken by a
  // regular file.
  const std::string inside = tmp.file("tree/store");
  const std::string file = tmp.write("a-file", "x");
  for (const std::string& dir : {inside, file}) {
    SCOPED_TRACE(dir);
    const RunResult r = runProgram(SEARCH_BIN, query({"--index", "--index-dir", dir}));
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.exitCode, 0);
    // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
    // reason after it open.
    EXPECT_EQ(r.err.rfind("search: the index is not used: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  struct stat st {};
  EXPECT_NE(::stat(inside.c_str(), &st), 0) << "a folder was made inside the tree";
}

TEST_F(IndexProgram, InfoListsTheStoreAndDropRemovesIt) {
  const std::string store = tmp.file("store");
  const RunResult first = runProgram(SEARCH_BIN, query({"--index", "--index-dir", store}));
  EXPECT_EQ(first.exitCode, 0);
  // Equal output alone would not show that the index was used, since the fallback prints the same
  // matches; it would also write a line here.
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, runProgram(SEARCH_BIN, query({})).out);
  const RunResult info = runProgram(SEARCH_BIN, {"--index-info", "--index-dir", store});
  EXPECT_EQ(info.exitCode, 0);
  char real[PATH_MAX];
  // The listing starts with the resolved path, which differs from tmp's if a symbolic link leads
  // there.
  ASSERT_NE(::realpath(tmp.file("tree").c_str(), real), nullptr);
  EXPECT_EQ(info.out.rfind(std::string(real) + ": ", 0), 0u) << info.out;
  EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 1) << info.out;
  const std::vector<std::string> drop{"--index-drop", "-d", tmp.file("tree"), "--index-dir", store};
  EXPECT_EQ(runProgram(SEARCH_BIN, drop).exitCode, 0);
  // Dropping twice shows that the first drop removed the store.
  const RunResult again = runProgram(SEARCH_BIN, drop);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("no index store"), std::string::npos) << again.err;
  EXPECT_EQ(runProgram(SEARCH_BIN, {"--index-info", "--index-dir", store}).out, "");
}

using swarmtest::namesIn;

TEST_F(IndexProgram, AStoreFileThatCannotBeOpenedLeavesThePlainSearchAndOneLine) {
  const std::string store = tmp.file("store");
  ASSERT_EQ(runProgram(SEARCH_BIN, query({"--index", "--index-dir", store})).exitCode, 0);
  const std::vector<std::string> files = namesIn(store);
  ASSERT_GE(files.size(), 2u);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(store.c_str(), real), nullptr);
  // The first file ends in .db; the others follow it in order.
  const std::string victim = std::string(real) + "/" + files.back();
  ASSERT_EQ(::unlink(victim.c_str()), 0);
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  const RunResult r = runProgram(SEARCH_BIN, query({"--index", "--index-dir", store}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, runProgram(SEARCH_BIN, query({})).out);
  EXPECT_EQ(r.err, "search: the index is not used: cannot open the index store " + victim +
                       ": Is a directory\n");
}

// Standard input closed: the index's first opens get descriptor 0, and it is used as
// any other.
TEST_F(IndexProgram, IndexWorksWithStandardInputClosed) {
  const std::string store = tmp.file("store");
  ChildSetup closed;
  closed.closedStdin = true;
  for (int run = 0; run < 2; ++run) {  // a new store, then the one it made
    const RunResult r =
        runProgram(SEARCH_BIN, query({"--index", "--index-dir", store}), "", StdoutSink::kCaptured,
                   closed);
    EXPECT_EQ(r.exitCode, 0) << run;
    EXPECT_EQ(r.err, "") << run;
    EXPECT_EQ(r.out, runProgram(SEARCH_BIN, query({})).out) << run;
  }
}

// Records the tree's three files in the store `store` through the index by the real
// clock, as the program's own runs will read them (a clock moved ahead here would
// read to them as a clock stepped back, and they would drop the records), taking a
// tmpfs for a disk. Files just written are too young to be trusted: the recording is
// tried again until the index takes all three (a few tens of milliseconds; at most
// the hang limit).
void recordTree(const ScratchDir& tmp, const std::string& store) {
  std::string why;
  std::uint64_t recorded = 0;
  auto attempt = [&] {
    swarmindex::Settings settings{tmp.file("tree"), "unused", store, {}};
    settings.fileSystemKind = [](int fd) {
      const swarmindex::FsKind k = swarmindex::fileSystemKindOf(fd);
      return k == swarmindex::FsKind::memory ? swarmindex::FsKind::fine : k;
    };
    auto index = swarmindex::Index::open(settings, why);
    if (!index) return true;  // said below
    auto session = index->recorder()->session();
    bool all = true;
    for (const char* rel : {"tree/a.txt", "tree/b.txt", "tree/sub/c.txt"}) {
      const std::string file = tmp.file(rel);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (session->start(file, fd)) {
        const std::string bytes = swarmtest::readAll(fd);
        session->add(bytes.data(), bytes.size());
        session->finish(fd, true);
      } else {
        all = false;
      }
      ::close(fd);
    }
    session.reset();
    why = index->finish();
    recorded = index->recordedCount();
    return all;
  };
  ASSERT_TRUE(swarmtest::waitUntil(attempt)) << "the files never became old enough";
  ASSERT_EQ(why, "");
  ASSERT_EQ(recorded, 3u) << "nothing recorded: the case shows nothing";
}

// --index-info prints one line per store: its root, the files it covers and their
// bytes, its size and its last use.
TEST_F(IndexProgram, InfoPrintsTheStoresWholeLine) {
  const std::string store = tmp.file("store");
  const std::time_t before = std::time(nullptr);
  recordTree(tmp, store);
  const std::time_t after = std::time(nullptr);
  const RunResult info = runProgram(SEARCH_BIN, {"--index-info", "--index-dir", store});
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_EQ(info.err, "");
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp.file("tree").c_str(), real), nullptr);
  const size_t bytes = std::string("needle here\nnothing\nanother needle\n").size();
  const std::string head =
      std::string(real) + ": 3 files, " + std::to_string(bytes) + " bytes covered, store ";
  ASSERT_EQ(info.out.substr(0, head.size()), head) << info.out;
  const std::time_t used = swarmtest::lastUseIn(info.out.substr(head.size()));
  EXPECT_GE(used, before) << info.out;
  EXPECT_LE(used, after) << info.out;
}

// --stats and the JSON summary of an indexed search say how many files the index
// ruled out, so that the found ones and those add up to what the plain search finds;
// a plain search's lines do not name the index. A store that cannot be used rules
// out none.
TEST_F(IndexProgram, StatsAndSummaryCountTheFilesTheIndexRuledOut) {
  const std::string store = tmp.file("store");
  recordTree(tmp, store);
  const std::vector<std::string> indexed{"--index", "--index-dir", store};
  const std::vector<std::string> unusable{"--index", "--index-dir", tmp.write("a-file", "x")};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string stats;    // how the --stats line begins
    std::string summary;  // how the summary begins
  };
  const std::vector<Case> cases = {
      {"plain", {}, "search: 3 found, 3 searched, ",
       "{\"type\":\"summary\",\"found\":3,\"searched\":3,"},
      {"indexed", indexed, "search: 2 found, 1 ruled out by the index, 2 searched, ",
       "{\"type\":\"summary\",\"found\":2,\"ruled_out\":1,\"searched\":2,"},
      {"store unusable", unusable, "search: 3 found, 0 ruled out by the index, 3 searched, ",
       "{\"type\":\"summary\",\"found\":3,\"ruled_out\":0,\"searched\":3,"},
  };
  const RunResult plain = runProgram(SEARCH_BIN, query({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto with = [&](const char* option) {
      std::vector<std::string> extra = c.options;
      extra.push_back(option);
      return runProgram(SEARCH_BIN, query(extra));
    };
    const RunResult stats = with("--stats");
    EXPECT_EQ(stats.exitCode, 0);
    EXPECT_EQ(stats.out, plain.out);
    const std::string line = stats.err.substr(stats.err.rfind("search: "));
    EXPECT_EQ(line.rfind(c.stats, 0), 0u) << stats.err;
    const RunResult json = with("--json");
    EXPECT_EQ(json.exitCode, 0);
    const std::vector<std::string> lines = splitLines(json.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(c.summary, 0), 0u) << json.out;
  }
}

// --index-drop of a tree that is gone: the path is taken as written (made absolute),
// its store goes, and a second drop finds none and says so in one line.
TEST_F(IndexProgram, DropRemovesTheStoreOfATreeThatIsGone) {
  const std::string store = tmp.file("store");
  ASSERT_EQ(runProgram(SEARCH_BIN, query({"--index", "--index-dir", store})).exitCode, 0);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp.file("tree").c_str(), real), nullptr);
  for (const char* rel : {"tree/a.txt", "tree/b.txt", "tree/sub/c.txt"})
    ASSERT_EQ(::unlink(tmp.file(rel).c_str()), 0);
  ASSERT_EQ(::rmdir(tmp.file("tree/sub").c_str()), 0);
  ASSERT_EQ(::rmdir(tmp.file("tree").c_str()), 0);
  const RunResult info = runProgram(SEARCH_BIN, {"--index-info", "--index-dir", store});
  EXPECT_NE(info.out.find(", root gone\n"), std::string::npos) << info.out;
  const std::vector<std::string> drop{"--index-drop", "-d", real, "--index-dir", store};
  const RunResult first = runProgram(SEARCH_BIN, drop);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(runProgram(SEARCH_BIN, {"--index-info", "--index-dir", store}).out, "");
  const RunResult again = runProgram(SEARCH_BIN, drop);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "search: no index store for " + std::string(real) + "\n");
}

}  // namespace

namespace {

// A store folder of a user's own in which another user has placed a log: the user's
// search runs plain, with one line, and leaves the log unread. The user is uid 65534,
// running a copy of the program (the build tree may be closed to it).
TEST_F(IndexProgram, PlantedLogLeavesThePlainSearchAndOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const ProgramCopy copy(SEARCH_BIN);
  ChildSetup setup;
  setup.unprivileged = true;
  setup.libraryPath = copy.libDir;
  const std::string home = tmp.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), swarmtest::kNobody, swarmtest::kNobody), 0);
  const std::string store = home + "/store";
  auto run = [&](std::vector<std::string> extra) {
    return runProgram(copy.program, query(extra), "", StdoutSink::kCaptured, setup);
  };
  const RunResult plain = run({});
  if (plain.exitCode == kSetupFailed) GTEST_SKIP() << "cannot switch to uid 65534";
  if (plain.exitCode == kProgramUnreachable)
    GTEST_SKIP() << "uid 65534 cannot reach " << copy.program << " (a private $TMPDIR?)";
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  const RunResult first = run({"--index", "--index-dir", store});
  ASSERT_EQ(first.err, "");
  std::string db;
  for (const auto& e : std::filesystem::directory_iterator(store))
    if (e.path().extension() == ".db") db = e.path().string();
  ASSERT_FALSE(db.empty());
  const std::string log = tmp.write("log", std::string(4096, 'w'));
  ASSERT_EQ(::rename(log.c_str(), (db + "-wal").c_str()), 0);
  ASSERT_EQ(::chmod((db + "-wal").c_str(), 0666), 0);
  const RunResult r = run({"--index", "--index-dir", store});
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.rfind("search: the index is not used: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(swarmtest::readFile(db + "-wal") == std::string(4096, 'w')) << "the log was touched";
}

}  // namespace

namespace {

// The store's folder mounted inside the searched tree: the plain search finds the
// store's files there (they hold the tree's path), the indexed one skips the folder,
// known by its device and inode, and finds the rest as the plain one does.
TEST_F(IndexProgram, StoreFolderMountedInTheTreeIsNotSearched) {
  const std::string store = tmp.file("store");
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  const std::string inTree = tmp.file("tree/cache");
  ASSERT_EQ(::mkdir(inTree.c_str(), 0755), 0);
  swarmtest::BindMount mount(store, inTree);
  if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp.file("tree").c_str(), real), nullptr);
  const std::vector<std::string> args{"-d", tmp.file("tree"), "-r", "-p", "*.db", "*.txt",
                                      "-s", real, "--ordered"};
  auto withIndex = args;
  withIndex.insert(withIndex.end(), {"--index", "--index-dir", store});
  auto underMount = [&](const std::string& out) {
    std::vector<std::string> found;
    for (const std::string& line : splitLines(out))
      if (line.find("/tree/cache/") != std::string::npos) found.push_back(line);
    return found;
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = runProgram(SEARCH_BIN, withIndex);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(underMount(r.out), std::vector<std::string>{}) << r.out;
  }
  const RunResult plain = runProgram(SEARCH_BIN, args);
  EXPECT_NE(underMount(plain.out), std::vector<std::string>{}) << "the store does not hold the "
                                                                   "text: the case shows nothing";
}

}  // namespace
