// The built swarmdemo program over a tree served by the FUSE layer bench/delayfs,
// run three directories below the mount so that its fixed start directory
// "../../../" is the mount's root. Reads of the files whose names hold the failing
// fragment fail with EIO, which gives the demo's error list its entries. Skips with
// a message where FUSE cannot mount.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuse/DelayfsMount.h"
#include "tests/programs/ProgramRun.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kDemo = DEMO_BIN;

// Two sources whose reads fail, one in the root and one below it, beside one that
// reads and matches: each failure is an error entry of its own line, and the match
// is kept.
TEST(FuseDemo, EachReadErrorIsALineOfItsOwn) {
  ScratchDir scratch("fuse-demo");
  scratch.mkdir("src/x/y/z");
  scratch.write("src/kept.h", "#include <vector>\n");
  scratch.write("src/zz-eio-one.h", "#include <vector>\n");
  scratch.write("src/sub/zz-eio-two.cpp", "#include <vector>\n");
  const std::string mnt = scratch.mkdir("mnt");
  std::optional<DelayfsMount> mount;
  mount.emplace(scratch.file("src"), mnt, scratch.file("delayfs.err"));
  if (!mount->skipReason().empty()) GTEST_SKIP() << mount->skipReason();
  ASSERT_EQ(mount->failure(), "");

  const RunResult r = runProgram(kDemo, {}, mnt + "/x/y/z");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(demoSection(r.out, "Files Matches"), ElementsAre("../../../kept.h")) << r.out;
  EXPECT_THAT(demoSection(r.out, "Errors"),
              UnorderedElementsAre("Input/output error: ../../../zz-eio-one.h",
                                   "Input/output error: ../../../sub/zz-eio-two.cpp"))
      << r.out;
}

}  // namespace
