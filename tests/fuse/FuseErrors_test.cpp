// The built search program over a tree served by the FUSE layer bench/delayfs, which
// fails reads and listings of names holding a fragment with EIO: the failing file
// is an error entry, the failing directories are error entries once the walk
// reports them, and every other match is kept. The error tests run against both
// ways delayfs serves: its own (a clone of /dev/fuse per thread, closes answered at
// once) and --plain (one descriptor, every request delayed, the flush of each close
// too, file data read from the layer at every open).
// Skips with a message where FUSE cannot mount (no /dev/fuse, mount refused).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fuse/DelayfsMount.h"
#include "tests/programs/ProgramRun.h"

namespace {

using ::testing::Contains;
using ::testing::IsSubsetOf;
using ::testing::UnorderedElementsAreArray;

const std::string kSearch = SEARCH_BIN;

struct ServerMode {
  const char* name;
  std::vector<std::string> options;
};
// Named by the mode alone, in test names and messages.
void PrintTo(const ServerMode& mode, std::ostream* out) { *out << mode.name; }
const ServerMode kServerModes[] = {{"ClonedFds", {}}, {"Plain", {"--plain"}}};
std::string modeName(const ::testing::TestParamInfo<ServerMode>& info) { return info.param.name; }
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
class FuseErrors : public ::testing::TestWithParam<ServerMode> {
 protected:
  void SetUp() override {
    for (const char* rel :
         {"a.txt", "sub/c.txt", "sub/deeper/d.h", "other/g.txt", "sub/zz-eio-file.txt",
          "zz-eio-dir/e.txt", "zz-eio-dir/inner/f.txt", "other/zz-eio-deep/h.h", "zz-eio-skip.cpp"})
      scratch_.write(std::string("src/") + rel, "some text\nthe needle\n");
    scratch_.write("src/b.h", "nothing here\n");
    mnt_ = scratch_.mkdir("mnt");
    mount_.emplace(scratch_.file("src"), mnt_, scratch_.file("delayfs.err"), GetParam().options);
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

TEST_P(FuseErrors, FileReadErrorIsReportedAndEveryOtherMatchKept) {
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

TEST_P(FuseErrors, DirectoryListingErrorIsReportedAndEveryOtherMatchKept) {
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
//
// Served the default way only: where the layer drops a file's cached data at each
// open (--plain), a later open of the stuck file waits, unkillable, for the page
// that the stuck read holds, in any program, so the runs could not share a mount.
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

INSTANTIATE_TEST_SUITE_P(Servers, FuseErrors, ::testing::ValuesIn(kServerModes), modeName);

}  // namespace
