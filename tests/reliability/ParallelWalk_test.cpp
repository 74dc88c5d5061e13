// The walk with consumers that list directories ahead of it: the paths come out in
// exactly the order of a plain walk on one thread, whatever the number of consumers
// and the shape of the tree; directories that fail to open or list are skipped or
// reported by errno, without losing anything else; and a low descriptor limit loses
// nothing.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filesystem/Descriptors.h"
#include "filesystem/FileSystem.h"
#include "tests/reliability/Harness.h"
#include "tests/support/Unprivileged.h"

namespace {

const std::string kText = "parallel\x02walk";
const std::vector<std::string> kPatterns = {"*.txt", "*.*", "f1.*"};
const int kConsumerCounts[] = {1, 2, 4, 15, 64};

// The walk of one thread, written out from the rules with the layer's listings: a
// directory's matches grouped by pattern in pattern order, each subdirectory's walk
// before (bfs) or after (dfs) the directory's own matches.
class PlainWalk {
 public:
  PlainWalk(std::vector<std::string> patterns, bool recursive)
      : patterns_(std::move(patterns)), recursive_(recursive) {}

  std::vector<std::string> run(std::string start, Sifter::SearchType order) {
    out_.clear();
    if (start.empty() || start.back() != '/') start += '/';
    if (order == Sifter::bfs) {
      pre(start);
    } else {
      if (recursive_) post(start);
      own(start);
    }
    return out_;
  }

 private:
  void own(const std::string& dir) {
    for (const std::string& p : patterns_)
      for (const std::string& name : FileSystem::Directory::getFiles(dir, p))
        out_.push_back(dir + name);
  }
  void pre(const std::string& dir) {
    own(dir);
    if (!recursive_) return;
    for (const std::string& sub : FileSystem::Directory::getDirectories(dir, "*.*"))
      pre(dir + sub + "/");
  }
  void post(const std::string& dir) {
    for (const std::string& sub : FileSystem::Directory::getDirectories(dir, "*.*")) {
      post(dir + sub + "/");
      own(dir + sub + "/");
    }
  }

  std::vector<std::string> patterns_;
  bool recursive_;
  std::vector<std::string> out_;
};

// Hands out a Conveyor's paths and records them in the order its queue gives them
// (the lock is held across the take). Any number of consumers may call it.
class RecordingSource : public IGet {
 public:
  explicit RecordingSource(IGet* inner) : inner_(inner) {}
  bool hasMore() override { return inner_->hasMore(); }
  std::string get() override {
    std::lock_guard<std::mutex> lock(mtx_);
    std::string path = inner_->get();
    if (!path.empty()) taken_.push_back(path);
    return path;
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mtx_);
    return taken_;
  }

 private:
  IGet* inner_;
  std::mutex mtx_;
  std::vector<std::string> taken_;
};

struct Taken {
  std::vector<std::string> paths;   // in queue order
  std::vector<std::string> errors;  // what the walk reported
};

// A walk through a Conveyor whose `consumers` threads only take paths, so that they
// are idle, and list, most of the time.
Taken takeAll(const std::string& root, Sifter::SearchType order, bool recursive, int consumers,
              const std::vector<std::string>& patterns = kPatterns) {
  Conveyor conveyor(std::string(root), std::vector<std::string>(patterns), recursive, order);
  FileResultRepo errors;
  conveyor.setErrorOut(&errors);
  RecordingSource source(&conveyor);
  conveyor.startBuild();
  std::vector<std::thread> threads;
  for (int i = 0; i < consumers; ++i)
    threads.emplace_back([&] {
      while (source.hasMore()) source.get();
    });
  for (std::thread& t : threads) t.join();
  conveyor.waitForFinish();
  return {source.taken(), errors.getFileList()};
}

std::string orderName(Sifter::SearchType order) { return order == Sifter::bfs ? "bfs" : "dfs"; }

// Files of several kinds of name, so that each pattern takes some and some are
// taken by more than one.
void addFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string stem = "f" + std::to_string(i);
    switch (i % 4) {
      case 0:
        writeFile(dir + "/" + stem + ".txt", kText);
        break;
      case 1:
        writeFile(dir + "/" + stem + ".h", "x");
        break;
      case 2:
        writeFile(dir + "/" + stem, "x");
        break;
      default:
        writeFile(dir + "/" + stem + ".TXT", kText);
        break;
    }
  }
}

// Makes `levels` nested one-letter directories below `dir` with one file in each,
// through descriptors, so that no long path is ever built.
void makeChain(const std::string& dir, int levels) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, "open " + dir);
  for (int level = 0; level < levels; ++level) {
    int f = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(f >= 0, "create f.txt");
    ::close(f);
    check(::mkdirat(fd, "d", 0755) == 0, "mkdirat");
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(sub >= 0, "openat");
    ::close(fd);
    fd = sub;
  }
  ::close(fd);
}

// Every consumer count and both orders give the plain walk's sequence.
void expectPlainOrder(const std::string& root, bool recursive) {
  PlainWalk plain(kPatterns, recursive);
  for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
    const std::vector<std::string> want = plain.run(root, order);
    ASSERT_FALSE(want.empty());
    for (int consumers : kConsumerCounts) {
      SCOPED_TRACE(orderName(order) + (recursive ? "" : ", not recursive") + ", " +
                   std::to_string(consumers) + " consumers");
      Taken got = takeAll(root, order, recursive, consumers);
      ASSERT_EQ(got.paths.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got.paths[i], want[i]) << "first difference at " << i;
      EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    }
  }
}

// More directories than the read-ahead window, in two levels.
TEST(ParallelWalk, WideTreeKeepsThePlainOrder) {
  ScratchDir s;
  addFiles(s.path(), 6);
  for (int i = 0; i < 40; ++i) {
    const std::string d = s.file("d" + std::to_string(i));
    makeDir(d);
    addFiles(d, 3);
    for (int j = 0; j < 8; ++j) {
      makeDir(d + "/s" + std::to_string(j));
      addFiles(d + "/s" + std::to_string(j), 5);
    }
  }
  expectPlainOrder(s.path(), true);
  expectPlainOrder(s.path(), false);
}

// A spine of 100 levels, with a side directory of files at every level.
TEST(ParallelWalk, TreeDeeperThanSixtyFourLevelsKeepsThePlainOrder) {
  ScratchDir s;
  std::string at = s.path();
  for (int level = 0; level < 100; ++level) {
    addFiles(at, 2);
    makeDir(at + "/side");
    addFiles(at + "/side", 3);
    at += "/spine";
    makeDir(at);
  }
  expectPlainOrder(s.path(), true);
}

// Two chains of 1,900 levels side by side.
TEST(ParallelWalk, ChainsOf1900LevelsKeepThePlainOrder) {
  ScratchDir s;
  for (const char* c : {"a", "b"}) {
    makeDir(s.file(c));
    makeChain(s.file(c), 1900);
  }
  expectPlainOrder(s.path(), true);
}

// One directory of 100,000 entries, and a few subdirectories beside them.
TEST(ParallelWalk, DirectoryOfHundredThousandEntriesKeepsThePlainOrder) {
  ScratchDir s;
  int fd = ::open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char name[32];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof name, i % 3 == 0 ? "e%06d.txt" : "e%06d.dat", i);
    int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << name;
    ::close(f);
  }
  ::close(fd);
  for (const char* sub : {"x", "y", "y/z"}) {
    makeDir(s.file(sub));
    addFiles(s.file(sub), 4);
  }
  expectPlainOrder(s.path(), true);
}

// Symbolic-link loops and links to files and directories, none followed.
TEST(ParallelWalk, SymbolicLinkLoopsKeepThePlainOrder) {
  ScratchDir s;
  addFiles(s.path(), 4);
  makeDir(s.file("sub"));
  addFiles(s.file("sub"), 4);
  for (const auto& [target, at] :
       std::vector<std::pair<std::string, std::string>>{{".", "self"},
                                                        {"..", "up"},
                                                        {"loopB", "loopA"},
                                                        {"loopA", "loopB"},
                                                        {"..", "sub/back"},
                                                        {"f0.txt", "link.txt"},
                                                        {"sub", "sublink"}})
    check(::symlink(target.c_str(), (s.file(at)).c_str()) == 0, "symlink " + at);
  expectPlainOrder(s.path(), true);
}

// Searched by uid 65534, directories it may not open or not enter are skipped
// without a word, and the rest comes in the plain order.
TEST(ParallelWalk, UnreadableDirectoriesKeepThePlainOrder) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  addFiles(root, 4);
  for (const char* d : {"a", "a/locked", "a/locked/in", "b", "b/listonly", "b/listonly/in", "c",
                        "c/searchonly", "c/searchonly/in", "d"}) {
    makeDir(root + "/" + d);
    addFiles(root + "/" + d, 4);
  }
  check(::chmod((root + "/a/locked").c_str(), 0) == 0, "chmod");
  check(::chmod((root + "/b/listonly").c_str(), 0444) == 0, "chmod");
  check(::chmod((root + "/c/searchonly").c_str(), 0111) == 0, "chmod");

  swarmtest::ChildOutcome run = swarmtest::runAsNobody(
      [&](std::string& report) {
        if (::access((root + "/a/locked").c_str(), R_OK) == 0)
          throw swarmtest::CannotRun("uid 65534 reads mode 000 here");
        PlainWalk plain(kPatterns, true);
        for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
          const std::vector<std::string> want = plain.run(root, order);
          for (int consumers : kConsumerCounts) {
            Taken got = takeAll(root, order, true, consumers);
            if (got.paths != want || !got.errors.empty()) {
              report = orderName(order) + ", " + std::to_string(consumers) +
                       " consumers: " + std::to_string(got.paths.size()) + " paths, want " +
                       std::to_string(want.size()) + "; " + std::to_string(got.errors.size()) +
                       " error entries";
              return 1;
            }
          }
        }
        return 0;
      },
      swarmtest::WhenNotRoot::runAsSelf);
  if (!run.ran()) GTEST_SKIP() << run.skipReason;
  ASSERT_TRUE(run.exited) << run.failure;
  EXPECT_EQ(run.exitCode, 0) << run.report;
}

// ---------------------------------------------------------------------------
// Directories that fail, by errno

struct Fault {
  const char* name;  // directory name: "open-<errno name>" or "read-<errno name>"
  int err;
  bool reported;  // gives an error entry
};

const Fault kFaults[] = {
    {"open-ENOENT", ENOENT, false}, {"open-ENOTDIR", ENOTDIR, false},
    {"open-EACCES", EACCES, false}, {"open-EPERM", EPERM, false},
    {"open-ELOOP", ELOOP, false},   {"open-ENAMETOOLONG", ENAMETOOLONG, false},
    {"open-EIO", EIO, true},        {"open-ESTALE", ESTALE, true},
    {"open-ENOMEM", ENOMEM, true},  {"open-EMFILE", EMFILE, true},
    {"open-ENFILE", ENFILE, true},  {"open-EXDEV", EXDEV, true},
    {"read-EIO", EIO, true},        {"read-ESTALE", ESTALE, true},
    {"read-EACCES", EACCES, false}, {"read-ENOENT", ENOENT, false},
};

int faultFor(std::string_view name, FileSystem::DirectoryStep step) {
  for (const Fault& f : kFaults) {
    std::string_view n = f.name;
    bool isOpen = n.substr(0, 5) == "open-";
    if (name == n && isOpen == (step == FileSystem::DirectoryStep::open)) return f.err;
  }
  return 0;
}

// Sets the seam for the scope.
struct FaultSeam {
  FaultSeam() { FileSystem::setDirectoryFaultHook(&faultFor); }
  ~FaultSeam() { FileSystem::setDirectoryFaultHook(nullptr); }
};

// Every faulty directory, at two depths, with files and a subdirectory of its own.
// A failed open loses the directory and what lies below; a failed listing keeps
// what was read before it (all of these small directories) and the walk goes on
// below it. Reported failures give "<system text>: <directory>", once, in the error
// list; everything else comes in the plain order.
TEST(DirectoryFaults, ReportedBySystemTextAndEverythingElseKept) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  addFiles(root, 4);
  std::multiset<std::string> wantErrors;
  for (const std::string& parent : {root, root + "/deeper"}) {
    if (parent != root) {
      makeDir(parent);
      addFiles(parent, 4);
    }
    for (const Fault& f : kFaults) {
      const std::string d = parent + "/" + f.name;
      makeDir(d);
      addFiles(d, 4);
      makeDir(d + "/below");
      addFiles(d + "/below", 4);
      if (f.reported) wantErrors.insert(std::string(std::strerror(f.err)) + ": " + d);
    }
  }
  FaultSeam seam;
  PlainWalk plain(kPatterns, true);
  for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
    const std::vector<std::string> want = plain.run(root, order);
    // The plain walk lists through the same seam: check that it kept what it must.
    EXPECT_NE(std::find(want.begin(), want.end(), root + "/read-EIO/below/f0.txt"), want.end());
    EXPECT_EQ(std::find(want.begin(), want.end(), root + "/open-EIO/f0.txt"), want.end());
    for (int consumers : {1, 4, 15}) {
      SCOPED_TRACE(orderName(order) + ", " + std::to_string(consumers) + " consumers");
      Taken got = takeAll(root, order, true, consumers);
      EXPECT_EQ(got.paths, want);
      EXPECT_EQ(std::multiset<std::string>(got.errors.begin(), got.errors.end()), wantErrors);
    }
  }
  // A start directory that fails is reported too; one that is gone is not.
  Taken got = takeAll(root + "/open-EIO", Sifter::bfs, true, 4);
  EXPECT_TRUE(got.paths.empty());
  EXPECT_EQ(got.errors,
            std::vector<std::string>{std::string(std::strerror(EIO)) + ": " + root + "/open-EIO"});
  got = takeAll(root + "/open-ENOENT", Sifter::bfs, true, 4);
  EXPECT_TRUE(got.paths.empty());
  EXPECT_TRUE(got.errors.empty());
}

// With a sink that keeps positions, a failing directory's entry is saved at the
// place where its matches end, so that entries sort in walk order among those that
// consumers save at the positions of the paths they took. Here each consumer saves
// one entry for every path named "bad.txt"; the directories between them fail.
TEST(DirectoryFaults, PositionedEntrySortsAtItsDirectoryInWalkOrder) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  for (const char* d : {"a", "open-EIO", "b", "read-EIO", "c"}) {
    makeDir(root + "/" + d);
    writeFile(root + "/" + d + "/bad.txt", "x");
    writeFile(root + "/" + d + "/good.txt", "x");
  }
  FaultSeam seam;
  // The walk order of the five directories: the root's listing order (bfs).
  std::vector<std::string> want;
  for (const std::string& d : FileSystem::Directory::getDirectories(root)) {
    const std::string path = root + "/" + d;
    if (d == "open-EIO") {
      want.push_back(std::string(std::strerror(EIO)) + ": " + path);
    } else if (d == "read-EIO") {
      // The seam fails its listing once read, so its files are kept before the entry.
      want.push_back("bad: " + path + "/bad.txt");
      want.push_back(std::string(std::strerror(EIO)) + ": " + path);
    } else {
      want.push_back("bad: " + path + "/bad.txt");
    }
  }
  for (int consumers : {1, 4, 15}) {
    SCOPED_TRACE(std::to_string(consumers) + " consumers");
    Conveyor conveyor(std::string(root), std::vector<std::string>{"*.txt"}, true, Sifter::bfs);
    OrderedResultRepo errors;
    conveyor.setErrorOut(&errors);
    conveyor.startBuild();
    std::vector<std::thread> threads;
    for (int i = 0; i < consumers; ++i)
      threads.emplace_back([&] {
        while (conveyor.hasMore()) {
          std::uint64_t position = 0;
          std::string path = conveyor.getPositioned(position);
          if (path.size() >= 7 && path.compare(path.size() - 7, 7, "bad.txt") == 0) {
            std::string entry = "bad: " + path;
            errors.savePositioned(entry, position);
          }
        }
      });
    for (std::thread& t : threads) t.join();
    conveyor.waitForFinish();
    EXPECT_EQ(errors.getFileList(), want);
  }
}

// ---------------------------------------------------------------------------
// A descriptor limit of 16

// In a child process limited to 16 open descriptors, whole searches with 1, 4 and 15
// searchers find every file holding the text and report no error: opens that meet
// the limit wait for a descriptor of ours to close.
TEST(DescriptorLimit, SixteenDescriptorsLoseNoMatch) {
  ScratchDir dir;
  const std::string root = dir.file("tree");
  makeDir(root);
  std::set<std::string> holding;
  // Many directories of many entries, so that listers hold directories open while
  // searchers hold files open.
  for (int i = 0; i < 20; ++i) {
    std::string d = root + "/d" + std::to_string(i);
    makeDir(d);
    for (int j = 0; j < 10; ++j) {
      std::string sub = d + "/s" + std::to_string(j);
      makeDir(sub);
      for (int k = 0; k < 60; ++k) {
        std::string f = sub + "/f" + std::to_string(k) + ".txt";
        writeFile(f, k % 3 == 0 ? kText : std::string("no"));
        if (k % 3 == 0) holding.insert(f);
      }
    }
  }
  ::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit = {16, 16};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(77);
    for (int workers : {1, 4, 15}) {
      for (Sifter::SearchType order : {Sifter::bfs, Sifter::dfs}) {
        RunOptions opt;
        opt.root = root;
        opt.text = kText;
        opt.workers = workers;
        opt.order = order;
        RunOutcome out = runPipeline(opt);
        std::set<std::string> found(out.matches.begin(), out.matches.end());
        if (found != holding || !out.errors.empty()) {
          std::fprintf(stderr, "%d workers, %s: %zu of %zu matches, %zu errors%s%s\n", workers,
                       orderName(order).c_str(), found.size(), holding.size(), out.errors.size(),
                       out.errors.empty() ? "" : ", first: ",
                       out.errors.empty() ? "" : out.errors.front().c_str());
          ::_exit(1);
        }
      }
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot lower RLIMIT_NOFILE";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
