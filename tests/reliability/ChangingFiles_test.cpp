// Files that change between being found and being read, or while they are read:
// deleted, truncated, grown, made unreadable, replaced by a FIFO, a directory, a
// socket, a device or a symbolic link. Nothing may hang or crash, and the files
// that stayed as they were must be reported exactly as without the changes.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/Harness.h"

namespace {

const std::string kText = "changing-\x02-text";

// Removes whatever stands at `path`: a file, a link, a FIFO or an empty directory.
void removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno == EISDIR) ::rmdir(path.c_str());
}

// Writes `content` beside `path` and renames it over whatever stands there, so
// that a reader never sees a half-written replacement.
void replaceWithFile(const std::string& path, const std::string& content) {
  std::string tmp = path + ".new";
  writeFile(tmp, content);
  removeEntry(path);  // rename cannot replace a directory by a file
  check(::rename(tmp.c_str(), path.c_str()) == 0, "rename over " + path);
}

void makeFifo(const std::string& path) {
  check(::mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path);
}

void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  check(path.size() < sizeof addr.sun_path, "socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  check(rc == 0, "bind " + path);
}

// A character device that never ends (the zero device), made here when allowed;
// otherwise a link to the system's own.
void makeEndlessDevice(const std::string& path) {
  if (::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0) return;
  check(::symlink("/dev/zero", path.c_str()) == 0, "symlink to /dev/zero " + path);
}

// One row of the change table: the file's content when the walk finds it, the
// change made just before a worker gets the path, and whether it is then reported.
struct Change {
  const char* name;
  std::string before;
  std::function<void(const std::string& path, const std::string& root)> change;
  bool reported;
};

std::vector<Change> changeTable() {
  const std::string big(400 * 1024, 'a');
  return {
      {"deleted", kText, [](auto& p, auto&) { removeEntry(p); }, false},
      {"truncated to nothing", kText,
       [](auto& p, auto&) { check(::truncate(p.c_str(), 0) == 0, "truncate"); }, false},
      {"truncated before the text", big + kText,
       [](auto& p, auto&) { check(::truncate(p.c_str(), 100 * 1024) == 0, "truncate"); }, false},
      {"truncated after the text", kText + big,
       [](auto& p, auto&) { check(::truncate(p.c_str(), 50 * 1024) == 0, "truncate"); }, true},
      {"grown with the text", "plain\n",
       [](auto& p, auto&) { appendFile(p, std::string(300 * 1024, 'g') + kText); }, true},
      {"grown without the text", kText + "\n",
       [](auto& p, auto&) { appendFile(p, std::string(1024 * 1024, 'g')); }, true},
      {"renamed over by a file without the text", kText,
       [](auto& p, auto&) { replaceWithFile(p, "plain\n"); }, false},
      {"renamed over by a file with the text", "plain\n",
       [](auto& p, auto&) { replaceWithFile(p, "x\n" + kText); }, true},
      {"replaced by a FIFO", kText,
       [](auto& p, auto&) {
         removeEntry(p);
         makeFifo(p);
       },
       false},
      {"replaced by a directory", kText,
       [](auto& p, auto&) {
         removeEntry(p);
         makeDir(p);
       },
       false},
      {"replaced by a socket", kText,
       [](auto& p, auto&) {
         removeEntry(p);
         makeSocket(p);
       },
       false},
      {"replaced by an endless device", kText,
       [](auto& p, auto&) {
         removeEntry(p);
         makeEndlessDevice(p);
       },
       false},
      // A link is followed when the file is opened: what counts is its target.
      {"replaced by a link to a file with the text", "plain\n",
       [](auto& p, auto& root) {
         removeEntry(p);
         check(::symlink((root + "/targets/with-text.dat").c_str(), p.c_str()) == 0, "symlink");
       },
       true},
      {"replaced by a link to a file without the text", kText,
       [](auto& p, auto& root) {
         removeEntry(p);
         check(::symlink((root + "/targets/plain.dat").c_str(), p.c_str()) == 0, "symlink");
       },
       false},
      {"replaced by a link to a FIFO", kText,
       [](auto& p, auto& root) {
         removeEntry(p);
         check(::symlink((root + "/targets/fifo").c_str(), p.c_str()) == 0, "symlink");
       },
       false},
      {"replaced by a link to a directory", kText,
       [](auto& p, auto& root) {
         removeEntry(p);
         check(::symlink((root + "/targets").c_str(), p.c_str()) == 0, "symlink");
       },
       false},
      {"replaced by a dangling link", kText,
       [](auto& p, auto& root) {
         removeEntry(p);
         check(::symlink((root + "/targets/missing").c_str(), p.c_str()) == 0, "symlink");
       },
       false},
      {"replaced by a link to itself", kText,
       [](auto& p, auto&) {
         removeEntry(p);
         check(::symlink(p.c_str(), p.c_str()) == 0, "symlink");
       },
       false},
  };
}

// Rows that need an unprivileged reader: root reads whatever the modes say.
std::vector<Change> permissionTable() {
  return {
      {"made unreadable", kText, [](auto& p, auto&) { check(::chmod(p.c_str(), 0) == 0, "chmod"); },
       false},
      {"made write-only", kText,
       [](auto& p, auto&) { check(::chmod(p.c_str(), 0200) == 0, "chmod"); }, false},
      {"its directory made unsearchable", kText,
       [](auto& p, auto&) {
         std::string dir = p.substr(0, p.rfind('/'));
         check(::chmod(dir.c_str(), 0600) == 0, "chmod");
       },
       false},
  };
}

// A tree with files that do not change (stable/), one file per row of `table`
// (victims/, each row in a directory of its own), and link targets that are
// never handed out (targets/).
struct ChangeFixture {
  ScratchDir dir;
  std::map<std::string, const Change*> victims;  // path -> row
  std::vector<std::string> stable;
  std::vector<std::string> stableMatching;

  explicit ChangeFixture(const std::vector<Change>& table) {
    const std::string root = dir.path();
    makeDir(root + "/stable");
    for (int i = 0; i < 40; ++i) {
      std::string p = root + "/stable/s" + std::to_string(i) + ".txt";
      bool holds = i % 2 == 0;
      writeFile(p, std::string(static_cast<size_t>(i) * 1000, 'q') + (holds ? kText : "none"));
      stable.push_back(p);
      if (holds) stableMatching.push_back(p);
    }
    makeDir(root + "/targets");
    writeFile(root + "/targets/with-text.dat", kText);
    writeFile(root + "/targets/plain.dat", "plain\n");
    makeFifo(root + "/targets/fifo");
    makeDir(root + "/victims");
    for (size_t i = 0; i < table.size(); ++i) {
      std::string d = root + "/victims/v" + std::to_string(i);
      makeDir(d);
      std::string p = d + "/victim.txt";
      writeFile(p, table[i].before);
      victims[p] = &table[i];
    }
    stable = sorted(stable);
    stableMatching = sorted(stableMatching);
  }

  // Applies a row's change when its path is handed out.
  std::function<void(const std::string&)> hook() {
    return [this](const std::string& path) {
      auto it = victims.find(path);
      if (it != victims.end()) it->second->change(path, dir.path());
    };
  }

  void expectOutcome(const RunOutcome& out) {
    std::set<std::string> reported;
    for (const std::string& m : out.matches)
      EXPECT_TRUE(reported.insert(m).second) << "reported twice: " << m;
    for (const auto& [path, row] : victims) {
      SCOPED_TRACE(row->name);
      auto handed = out.handedOut.find(path);
      ASSERT_TRUE(handed != out.handedOut.end()) << "never handed out";
      EXPECT_EQ(handed->second, 1);
      EXPECT_EQ(reported.count(path), row->reported ? 1u : 0u);
    }
    for (const std::string& p : stable) {
      auto handed = out.handedOut.find(p);
      EXPECT_TRUE(handed != out.handedOut.end() && handed->second == 1)
          << "stable file not handed out exactly once: " << p;
    }
    std::vector<std::string> stableReported;
    for (const std::string& m : reported)
      if (victims.count(m) == 0) stableReported.push_back(m);
    EXPECT_EQ(stableReported, stableMatching);
    EXPECT_TRUE(out.errors.empty()) << out.errors.size() << " errors, first " << out.errors[0];
  }
};

// Each row's change is made after the walk listed the file and before a worker
// opens it, so the outcome is certain; one tree per worker count.
TEST(ChangedAfterFound, EachChangeGivesTheOutcomeOfWhatIsThereAtReadTime) {
  const std::vector<Change> table = changeTable();
  for (int workers : {1, 4, 16}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    ChangeFixture fx(table);
    RunOptions opt;
    opt.root = fx.dir.path();
    opt.text = kText;
    opt.workers = workers;
    opt.onHandOut = fx.hook();
    fx.expectOutcome(runWithDeadline(opt, "change table"));
  }
}

// The permission rows, searched by uid 65534 in a child process over a tree it owns.
TEST(ChangedAfterFound, PermissionChangesSkipTheFileWithoutAnError) {
  const std::vector<Change> table = permissionTable();
  for (int workers : {1, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    ChangeFixture fx(table);
    if (::geteuid() == 0) chownTree(fx.dir.path(), kNobody, kNobody);
    RunOptions opt;
    opt.root = fx.dir.path();
    opt.text = kText;
    opt.workers = workers;
    opt.onHandOut = fx.hook();
    ChildRun run = runPipelineAsNobody(opt);
    if (!run.outcome) GTEST_SKIP() << run.skipReason;
    fx.expectOutcome(*run.outcome);
  }
}

// Moves a churned file to state `state` of a cycle of ten.
void churnStep(const std::string& p, int state, const std::string& full, const std::string& root) {
  switch (state) {
    case 0:
      check(::truncate(p.c_str(), 0) == 0, "truncate");
      break;
    case 1:
    case 8:
      replaceWithFile(p, full);
      break;
    case 2:
      appendFile(p, std::string(512 * 1024, 'g'));
      break;
    case 3:
      removeEntry(p);
      break;
    case 4:
      makeFifo(p);
      break;
    case 5:
      removeEntry(p);
      makeDir(p);
      break;
    case 6:
      removeEntry(p);
      check(::symlink((root + "/targets/with-text.dat").c_str(), p.c_str()) == 0, "symlink");
      break;
    case 7:
      removeEntry(p);
      check(::symlink((root + "/targets/fifo").c_str(), p.c_str()) == 0, "symlink");
      break;
    default:
      removeEntry(p);
      replaceWithFile(p, full);
      check(::truncate(p.c_str(), 1024 * 1024 + 3) == 0, "truncate");
      break;
  }
}

// Large files that keep changing while workers read them, with no ordering between
// the changes and the reads. Nothing hangs or crashes; every file outside the
// churn is reported exactly as in a quiet tree; a churned file is handed out at
// most once and reported at most once. The first hand-out waits for a change made
// after it, so that the churn overlaps the run however the threads are scheduled.
TEST(ChangedWhileRead, ChurnLeavesTheOtherFilesResultsExact) {
  for (int run = 0; run < 12; ++run) {
    const int workers = std::vector<int>{1, 4, 16, 64}[run % 4];
    SCOPED_TRACE(std::to_string(workers) + " workers, run " + std::to_string(run));
    ScratchDir dir;
    const std::string root = dir.path();
    std::vector<std::string> stableMatching;
    std::vector<std::string> stable;
    makeDir(root + "/stable");
    for (int i = 0; i < 120; ++i) {
      std::string p = root + "/stable/s" + std::to_string(i) + ".txt";
      bool holds = i % 3 != 0;
      writeFile(p, std::string(64 * 1024, 'p') + (holds ? kText : "") + "\n");
      stable.push_back(p);
      if (holds) stableMatching.push_back(p);
    }
    makeDir(root + "/targets");
    writeFile(root + "/targets/with-text.dat", kText);
    makeFifo(root + "/targets/fifo");
    makeDir(root + "/churn");
    const std::string full = std::string(2 * 1024 * 1024, 'c') + kText;
    std::vector<std::string> churn;
    for (int i = 0; i < 8; ++i) {
      std::string p = root + "/churn/c" + std::to_string(i) + ".txt";
      writeFile(p, full);
      churn.push_back(p);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::atomic<long> failedChanges{0};
    std::thread mutator([&] {
      // Each step moves every churned file to its next state. A change that
      // fails (the state it expects is not there) is counted and skipped.
      for (int step = 0; !stop.load(std::memory_order_relaxed); ++step) {
        for (size_t i = 0; i < churn.size(); ++i) {
          const std::string& p = churn[i];
          try {
            churnStep(p, (step + static_cast<int>(i)) % 10, full, root);
            changes.fetch_add(1, std::memory_order_relaxed);
          } catch (const std::exception&) {
            failedChanges.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    });
    RunOptions opt;
    opt.root = root;
    opt.text = kText;
    opt.workers = workers;
    std::once_flag firstHandOut;
    std::atomic<bool> changedWhileRunning{false};
    opt.onHandOut = [&](const std::string&) {
      std::call_once(firstHandOut, [&] {
        const long before = changes.load() + failedChanges.load();
        changedWhileRunning = swarmtest::waitUntil(
            [&] { return changes.load() + failedChanges.load() > before; });
      });
    };
    RunOutcome out;
    try {
      out = runWithDeadline(opt, "churn");
    } catch (...) {
      stop = true;
      mutator.join();
      throw;
    }
    stop = true;
    mutator.join();

    std::set<std::string> churned(churn.begin(), churn.end());
    for (const auto& [path, n] : out.handedOut) EXPECT_EQ(n, 1) << "handed out twice: " << path;
    for (const std::string& p : stable)
      EXPECT_EQ(out.handedOut.count(p), 1u) << "stable file never searched: " << p;
    std::set<std::string> reported;
    std::vector<std::string> stableReported;
    for (const std::string& m : out.matches) {
      EXPECT_TRUE(reported.insert(m).second) << "reported twice: " << m;
      if (churned.count(m) == 0) stableReported.push_back(m);
    }
    EXPECT_EQ(sorted(stableReported), sorted(stableMatching));
    for (const std::string& e : out.errors) {
      bool aboutChurn = false;
      for (const std::string& c : churn) aboutChurn = aboutChurn || e.find(c) != std::string::npos;
      EXPECT_TRUE(aboutChurn) << "error entry for a file that did not change: " << e;
    }
    EXPECT_TRUE(changedWhileRunning) << "the churn did not go on during the run";
    EXPECT_GT(changes.load(), 0);
  }
}

}  // namespace
