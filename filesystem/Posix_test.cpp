#include "filesystem/internal/Posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>
#include <type_traits>
#include <utility>

#include "filesystem/DirectoryStream.h"
#include "filesystem/OpenedFile.h"
#include "tests/support/FewDescriptors.h"
#include "tests/support/InterruptedStat.h"
#include "tests/support/RefusedSyscall.h"
#include "tests/support/ScratchDir.h"

namespace {

using FileSystem::UniqueFd;
using FileSystem::posix::retryOnEintr;
using swarmtest::ScratchDir;

// The call is retried while it fails with EINTR, and only then: its last result and
// errno come back unchanged.
TEST(RetryOnEintrTest, RetriesInterruptedCallsOnly) {
  // One scripted call: it fails with EINTR `interruptions` times and then settles, so the loop
  // makes interruptions + 1 calls. With 3 and ENOENT, calls 1 to 3 are retried and call 4 ends the
  // loop with -1.
  struct Case {
    const char* name;
    int interruptions;  // failures with EINTR before the call settles
    int settleErrno;    // 0: the call then succeeds with 7; otherwise it fails so
    int expectedCalls;
  };
  const Case cases[] = {
      {"succeeds at once", 0, 0, 1},
      {"one interruption", 1, 0, 2},
      {"several interruptions", 5, 0, 6},
      {"another failure is not retried", 0, EACCES, 1},
      {"interruptions, then another failure", 3, ENOENT, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    errno = 0;
    const int result = retryOnEintr([&] {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      if (c.settleErrno != 0) {
        errno = c.settleErrno;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(calls, c.expectedCalls);
    // errno is compared on failure alone: after an interrupted call that then succeeds it still
    // holds EINTR, and the loop stops because it looks at the result first.
    if (c.settleErrno == 0) {
      EXPECT_EQ(result, 7);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.settleErrno);
    }
  }
  // A byte count must not be narrowed to int on its way through the template. decltype inspects
  // the type without running the call.
  static_assert(std::is_same_v<decltype(retryOnEintr([] { return ssize_t{0}; })), ssize_t>,
                "the call's own result type comes back");
}

// Whether `fd` is an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ExactlyOneOwnerClosesTheDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The raw numbers outlive their owners here. Probing them is meaningful as long as nothing opens
  // a descriptor in between, since the kernel hands out the lowest free number again.
  const int a = ends[0];
  const int b = ends[1];
  {
    UniqueFd first(a);
    EXPECT_TRUE(first.valid());
    EXPECT_EQ(first.get(), a);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from state
    EXPECT_EQ(second.get(), a);
    UniqueFd third(b);
    third = std::move(second);
    EXPECT_FALSE(isOpen(b)) << "assignment closes what the target held";
    EXPECT_TRUE(isOpen(a));
    EXPECT_EQ(third.get(), a);
    UniqueFd& alias = third;  // a self-move through a reference, as generic code does it
    third = std::move(alias);
    EXPECT_TRUE(isOpen(a));
  }
  EXPECT_FALSE(isOpen(a)) << "the last owner closes on destruction";

  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd kept(ends[0]);
  const int released = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(isOpen(released)) << "release does not close";
  // `kept` is empty at this point, so this closes nothing and takes the descriptor back; the next
  // reset has an old descriptor to close.
  kept.reset(released);
  kept.reset(ends[1]);
  EXPECT_FALSE(isOpen(released)) << "reset closes the old descriptor";
  EXPECT_TRUE(isOpen(ends[1]));
  kept.reset();
  EXPECT_FALSE(isOpen(ends[1]));
  EXPECT_FALSE(UniqueFd(-5).valid()) << "any negative value is no descriptor";
}

TEST(PosixOpenTest, DescriptorsAreCloseOnExecAndFailuresKeepErrno) {
  ScratchDir dir;
  const std::string file = dir.write("f", "abc");
  UniqueFd reading = FileSystem::posix::openForReading(file);
  ASSERT_TRUE(reading.valid());
  EXPECT_NE(::fcntl(reading.get(), F_GETFD) & FD_CLOEXEC, 0);
  // O_NONBLOCK is a status flag, read with F_GETFL, while close-on-exec belongs to the descriptor
  // and is read with F_GETFD.
  EXPECT_NE(::fcntl(reading.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[8];
  // The buffer is larger than the 3-byte file, so the first read comes back short and the second
  // reports the end with 0.
  EXPECT_EQ(FileSystem::posix::readSome(reading.get(), buf, sizeof buf), 3);
  EXPECT_EQ(FileSystem::posix::readSome(reading.get(), buf, sizeof buf), 0);

  UniqueFd listing = FileSystem::posix::openDirectoryAt(AT_FDCWD, dir.path().c_str());
  ASSERT_TRUE(listing.valid());
  EXPECT_NE(::fcntl(listing.get(), F_GETFD) & FD_CLOEXEC, 0);

  errno = 0;
  // The invalid temporary makes no close call when it is destroyed, so errno still comes from the
  // open when the next line reads it.
  EXPECT_FALSE(FileSystem::posix::openDirectoryAt(AT_FDCWD, file.c_str()).valid());
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(FileSystem::posix::openForReading(dir.file("missing")).valid());
  EXPECT_EQ(errno, ENOENT);
}

// Both lookups go through the seam and try again when a signal interrupts them; a
// lookup that fails for another reason comes back with its errno.
TEST(PosixStatTest, LookupsRetryInterruptedCalls) {
  ScratchDir dir;
  const std::string file = dir.write("f", "abcd");
  ASSERT_EQ(::symlink("f", dir.file("link").c_str()), 0);
  UniqueFd opened = FileSystem::posix::openForReading(file);
  UniqueFd listing = FileSystem::posix::openDirectoryAt(AT_FDCWD, dir.path().c_str());
  ASSERT_TRUE(opened.valid() && listing.valid());
  // Installed after both opens and in place until the test ends, so the lookups below go through
  // it.
  swarmtest::InterruptedStat seam;
  struct stat st;
  ASSERT_EQ(FileSystem::posix::statOpen(opened.get(), st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(FileSystem::posix::statAtNoFollow(listing.get(), "link", st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself, not what it names";
  errno = 0;
  EXPECT_EQ(FileSystem::posix::statAtNoFollow(listing.get(), "missing", st), -1);
  EXPECT_EQ(errno, ENOENT);
  // Three lookups are made above, the failing one among them, and the expected count is the same.
  EXPECT_EQ(seam.interrupted(), 3);
}

}  // namespace

namespace {

// Opens beneath a directory, with openat2 and component by component: what may be
// opened and what must fail, links swapped in anywhere included, and paths longer
// than PATH_MAX.
TEST(OpenBeneathTest, FollowsNoLinkAndNeverLeavesTheTree) {
  ScratchDir dir;
  // The root is a subdirectory, so that "outside" can be a real, existing file just beyond the
  // tree: a failed open then means refusal, not absence.
  const std::string root = dir.path() + "/root";
  swarmtest::writeFile(root + "/a/b/file", "x");
  swarmtest::writeFile(dir.path() + "/outside", "secret");
  // This link and the next stay inside the tree, so their cases show that links are refused as
  // such, not just those that escape.
  ASSERT_EQ(::symlink("b/file", (root + "/a/linkfile").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (root + "/escape").c_str()), 0);
  // A chain deeper than PATH_MAX, with a file at its bottom.
  const std::vector<std::string> chain =
      swarmtest::makeDeepChain(root, std::string(200, 'd'), 30, "deep", "y");
  // Drops the root and the "/" after it, because openBeneath takes a path without a leading slash.
  // The assertion below makes sure that the path has to be split into pieces.
  const std::string deep = chain.back().substr(root.size() + 1);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  UniqueFd base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base.valid());
  struct Case {
    const char* name;
    std::string rel;
    bool opens;
  };
  const Case cases[] = {
      {"a file", "a/b/file", true},
      {"a directory as a file", "a/b", true},
      {"a link as the last component", "a/linkfile", false},
      {"a link in the middle", "linkdir/b/file", false},
      {"a link that leaves the tree", "escape", false},
      {"a way out", "a/../../outside", false},
      {"missing", "a/nothing", false},
      {"deeper than PATH_MAX", deep, true},
  };
  // The first pass tries openat2, the second forces the walk by components. On a kernel without
  // openat2 the first pass falls back to the same walk after ENOSYS.
  for (bool components : {false, true}) {
    FileSystem::posix::setComponentOpensForTesting(components);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (components ? ", by components" : ", openat2"));
      UniqueFd fd = FileSystem::posix::openBeneath(base.get(), c.rel, O_RDONLY);
      EXPECT_EQ(fd.valid(), c.opens) << std::strerror(errno);
    }
  }
  // The switch is shared by the whole process, so leaving it on would send later opens through the
  // component walk.
  FileSystem::posix::setComponentOpensForTesting(false);
}

// Where a sandbox refuses openat2 (a seccomp filter that predates it answers EPERM),
// opening below a directory goes component by component: files two levels down open,
// through the layer's file and directory opens too, and a link is still refused. The
// filter is in place at the probe, or comes after the probe chose openat2. Each case
// runs in a forked child, which may be root or not: no_new_privs needs no privilege.
TEST(OpenBeneathTest, OpensWhereASandboxRefusesOpenat2) {
  ScratchDir dir;
  const std::string root = dir.path() + "/root";
  swarmtest::writeFile(root + "/a/b/file", "x");
  ASSERT_EQ(::symlink("b/file", (root + "/a/linkfile").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root + "/linkdir").c_str()), 0);
  struct Case {
    const char* name;
    bool probeFirst;  // an open below the root before the filter is installed
  };
  const Case cases[] = {
      {"refused at the probe", false},
      {"refused after the probe", true},
  };
  constexpr int kCannotFilter = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = swarmtest::runInChild([&] {
      FileSystem::posix::setComponentOpensForTesting(false);  // this child probes anew
      UniqueFd base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!base) return 10;
      if (c.probeFirst && !FileSystem::posix::openBeneath(base.get(), "a/b/file", O_RDONLY))
        return 10;
      const bool componentsBefore = FileSystem::posix::opensByComponents();
      std::string why;
      if (!swarmtest::refuseSyscall(SYS_openat2, EPERM, why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kCannotFilter;
      }
      open_how how{};
      how.flags = O_PATH | O_CLOEXEC;
      if (::syscall(SYS_openat2, base.get(), ".", &how, sizeof how) != -1 || errno != EPERM)
        return 11;
      if (!FileSystem::posix::openBeneath(base.get(), "a/b/file", O_RDONLY)) return 12;
      for (const char* link : {"a/linkfile", "linkdir/b/file"})
        if (FileSystem::posix::openBeneath(base.get(), link, O_RDONLY)) return 13;
      const FileSystem::Root rooted{base.get(), root + "/"};
      int err = 0;
      if (!FileSystem::CountedFd(root + "/a/b/file", err, &rooted).valid()) return 14;
      if (FileSystem::CountedFd(root + "/a/linkfile", err, &rooted).valid()) return 13;
      if (!FileSystem::DirectoryStream::openBeneath(base.get(), "a/b").isOpen()) return 15;
      if (FileSystem::DirectoryStream::openBeneath(base.get(), "linkdir/b").isOpen()) return 13;
      const bool expected = c.probeFirst ? componentsBefore : true;
      if (FileSystem::posix::opensByComponents() != expected) return 16;
      return 0;
    });
    if (code == kCannotFilter) GTEST_SKIP() << "cannot install a seccomp filter here";
    EXPECT_EQ(code, 0) << "10: no open before the filter, 11: openat2 is not refused, 12: the "
                          "file is not opened, 13: a link is followed, 14: the file is not "
                          "opened for a scan, 15: the directory is not opened, 16: the wrong way "
                          "chosen for the run";
  }
}

}  // namespace
