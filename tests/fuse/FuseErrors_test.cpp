// The built search program over a tree served by the FUSE layer bench/delayfs, which
// fails reads and listings of names holding a fragment with EIO: the failing file
// is an error entry, the failing directories are error entries once the walk
// reports them, and every other match is kept. Skips with a message where FUSE
// cannot mount (no /dev/fuse, mount refused).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

using ::testing::Contains;
using ::testing::IsSubsetOf;
using ::testing::UnorderedElementsAreArray;

const std::string kSearch = SEARCH_BIN;
const std::string kDelayfs = DELAYFS_BIN;

// Reads and listings of names holding this fail with EIO.
const std::string kFragment = "zz-eio";

// Hang guards: the mount must appear, and the layer end after unmounting, by then.
constexpr std::chrono::seconds kMountDeadline = swarmtest::kHangLimit;
constexpr std::chrono::seconds kExitDeadline = swarmtest::kHangLimit;

// Whether `mountPoint` is a delayfs mount, from /proc/self/mountinfo: reading it
// never touches the mounted file system, so it cannot hang on a stuck layer.
bool isMounted(const std::string& mountPoint) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == mountPoint && line.find(" - fuse.delayfs ") != std::string::npos) return true;
  }
  return false;
}

// Owns one delayfs process serving `source` read-only at `mountPoint`, in the
// foreground, with its standard error in a file. The destructor always unmounts
// (fusermount3 -u, then a lazy unmount) and reaps the process, killing it at the
// deadline. Not thread-safe.
class DelayfsMount {
 public:
  DelayfsMount(const std::string& source, const std::string& mountPoint,
               const std::string& stderrFile, const std::vector<std::string>& options = {})
      : mountPoint_(mountPoint), stderrFile_(stderrFile) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "/dev/fuse is not usable here: " + std::string(std::strerror(errno));
      return;
    }
    std::vector<std::string> words{kDelayfs, "--fail", kFragment};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {source, mountPoint});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) fail("open " + stderrFile);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
          ::dup2(err, STDERR_FILENO) < 0)
        ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(err);

    const auto deadline = std::chrono::steady_clock::now() + kMountDeadline;
    while (!isMounted(mountPoint_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string said = swarmtest::readFile(stderrFile_);
        // Exit status 4: libfuse could not mount (refused, no permission).
        if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
          skip_ = "FUSE cannot mount here: " + said;
        } else {
          failure_ =
              "delayfs ended before mounting (status " + std::to_string(status) + "): " + said;
        }
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        failure_ = "delayfs did not mount within " + std::to_string(kMountDeadline.count()) +
                   " s: " + swarmtest::readFile(stderrFile_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~DelayfsMount() {
    unmount();
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "delayfs did not end within " << kExitDeadline.count()
                      << " s of the unmount; killed";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(isMounted(mountPoint_)) << mountPoint_ << " is still mounted";
  }

  DelayfsMount(const DelayfsMount&) = delete;
  DelayfsMount& operator=(const DelayfsMount&) = delete;

  // Empty when mounted; otherwise why the test must skip, or why it fails.
  const std::string& skipReason() const { return skip_; }
  const std::string& failure() const { return failure_; }

 private:
  // fusermount3 -u; where that fails or is missing, a lazy unmount. The layer ends
  // once its mount is gone.
  void unmount() const {
    if (!isMounted(mountPoint_)) return;
    std::string fusermount;
    for (const char* p : {"/usr/bin/fusermount3", "/bin/fusermount3"})
      if (fusermount.empty() && ::access(p, X_OK) == 0) fusermount = p;
    if (!fusermount.empty()) runProgram(fusermount, {"-u", mountPoint_});
    if (isMounted(mountPoint_)) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (isMounted(mountPoint_) && !fusermount.empty())
      runProgram(fusermount, {"-u", "-z", mountPoint_});
  }

  std::string mountPoint_;
  std::string stderrFile_;
  pid_t pid_ = -1;
  std::string skip_;
  std::string failure_;
};

// Lines of one section of a report: those between `title`'s underline and the
// next empty line.
std::vector<std::string> section(const std::string& out, const std::string& title) {
  std::vector<std::string> lines = splitLines(out), picked;
  auto at = std::find(lines.begin(), lines.end(), title);
  if (at == lines.end() || ++at == lines.end()) return picked;
  for (++at; at != lines.end() && !at->empty(); ++at) picked.push_back(*at);
  return picked;
}

// A tree served through delayfs. Files holding the needle, relative to the root:
//   a.txt, sub/c.txt, sub/deeper/d.h, other/g.txt   found through the mount
//   sub/zz-eio-file.txt                            its reads fail
//   zz-eio-dir/e.txt, zz-eio-dir/inner/f.txt       below a directory whose listing fails
//   other/zz-eio-deep/h.h                          below a deeper one
// plus zz-eio-skip.cpp (holds the needle and the fragment, matches no pattern) and
// b.h (matches a pattern, not the text).
class FuseErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* rel :
         {"a.txt", "sub/c.txt", "sub/deeper/d.h", "other/g.txt", "sub/zz-eio-file.txt",
          "zz-eio-dir/e.txt", "zz-eio-dir/inner/f.txt", "other/zz-eio-deep/h.h", "zz-eio-skip.cpp"})
      scratch_.write(std::string("src/") + rel, "some text\nthe needle\n");
    scratch_.write("src/b.h", "nothing here\n");
    mnt_ = scratch_.mkdir("mnt");
    mount_.emplace(scratch_.file("src"), mnt_, scratch_.file("delayfs.err"));
    if (!mount_->skipReason().empty()) GTEST_SKIP() << mount_->skipReason();
    ASSERT_EQ(mount_->failure(), "");
  }

  void TearDown() override { mount_.reset(); }

  std::string at(const std::string& rel) const { return mnt_ + "/" + rel; }
  std::string ioError(const std::string& rel) const { return "Input/output error: " + at(rel); }

  // Runs search over the mount at `threads` threads; checks that it ended normally.
  RunResult search(const std::string& threads) const {
    RunResult r = runProgram(
        kSearch, {"-d", mnt_, "-p", "*.txt", "*.h", "-r", "-s", "needle", "-t", threads});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }

  std::vector<std::string> reachable() const {
    return {at("a.txt"), at("sub/c.txt"), at("sub/deeper/d.h"), at("other/g.txt")};
  }

  ScratchDir scratch_{"fuse-errors"};
  std::string mnt_;
  std::optional<DelayfsMount> mount_;
};

const char* const kThreadCounts[] = {"1", "4", "15"};

TEST_F(FuseErrors, FileReadErrorIsReportedAndEveryOtherMatchKept) {
  const std::vector<std::string> allowedErrors{ioError("sub/zz-eio-file.txt"),
                                               ioError("zz-eio-dir"), ioError("other/zz-eio-deep")};
  for (const char* threads : kThreadCounts) {
    SCOPED_TRACE(std::string("-t ") + threads);
    const RunResult r = search(threads);
    EXPECT_THAT(section(r.out, "Matching Files"), UnorderedElementsAreArray(reachable())) << r.out;
    const std::vector<std::string> errors = section(r.out, "Errors");
    EXPECT_THAT(errors, Contains(ioError("sub/zz-eio-file.txt"))) << r.out;
    EXPECT_THAT(errors, IsSubsetOf(allowedErrors)) << r.out;
  }
}

TEST_F(FuseErrors, DirectoryListingErrorIsReportedAndEveryOtherMatchKept) {
  for (const char* threads : kThreadCounts) {
    SCOPED_TRACE(std::string("-t ") + threads);
    const RunResult r = search(threads);
    EXPECT_THAT(section(r.out, "Matching Files"), UnorderedElementsAreArray(reachable())) << r.out;
    EXPECT_THAT(section(r.out, "Errors"),
                UnorderedElementsAreArray({ioError("sub/zz-eio-file.txt"), ioError("zz-eio-dir"),
                                           ioError("other/zz-eio-deep")}))
        << r.out;
  }
}

// A tree on a server that hangs: reads of sub/zz-stall.txt never return. a.txt and
// other/b.txt hold the needle.
class HungServer : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.write("src/a.txt", "the needle\n");
    scratch_.write("src/other/b.txt", "a needle\n");
    scratch_.write("src/sub/zz-stall.txt", "needle or not\n");
    mnt_ = scratch_.mkdir("mnt");
    mount_.emplace(scratch_.file("src"), mnt_, scratch_.file("delayfs.err"),
                   std::vector<std::string>{"--stall", "zz-stall"});
    if (!mount_->skipReason().empty()) GTEST_SKIP() << mount_->skipReason();
    ASSERT_EQ(mount_->failure(), "");
  }
  void TearDown() override { mount_.reset(); }

  ScratchDir scratch_{"fuse-stall"};
  std::string mnt_;
  std::optional<DelayfsMount> mount_;
};

// A searcher stuck in a read that never returns cannot notice the stop: the budget
// still ends the program, with what was found, the partial line and exit 3, at every
// thread count (one thread: the stuck thread is the only searcher).
TEST_F(HungServer, TimeoutEndsTheProgramWithoutTheStuckThread) {
  for (const char* threads : kThreadCounts) {
    SCOPED_TRACE(std::string("-t ") + threads);
    const RunResult r =
        runProgram(kSearch, {"-d", mnt_, "-p", "*.txt", "-r", "-s", "needle", "-t", threads, "-l",
                             "--ordered", "--timeout", "0.5"});
    ASSERT_FALSE(r.timedOut) << "the program waited for the stuck thread";
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.err, "search: stopped after 0.5 s, the results are partial\n");
    for (const std::string& p : splitLines(r.out))
      EXPECT_TRUE(p == mnt_ + "/a.txt" || p == mnt_ + "/other/b.txt") << p;
  }
}

}  // namespace
