/*
 * Exercises directory streams and entry classification on real scratch directories. The stream
 * tests go through the public class, from opening over listing and child opens to moves and the
 * device number. The classification test instead calls classifyEntry with hand-picked types, so
 * the DT_UNKNOWN path runs whatever the file system under the test reports. Both tests that depend
 * on a stat lookup repeat their checks while an InterruptedStat is alive. Each test builds its own
 * directory, so they can run in any order.
 */
#include "filesystem/DirectoryStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "filesystem/internal/DirectoryEntry.h"
#include "filesystem/internal/Posix.h"
#include "tests/support/InterruptedStat.h"
#include "tests/support/LayerFixtures.h"
#include "tests/support/ScratchDir.h"

namespace {

using FileSystem::DirectoryListing;
using FileSystem::DirectoryStream;
using FileSystem::internal::classifyEntry;
using FileSystem::internal::EntryKind;
using fstest::ListingFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using swarmtest::ScratchDir;

TEST(DirectoryStreamTest, ReadsAgainOpensChildrenAndMoves) {
  ListingFixture fx;
  DirectoryStream stream = DirectoryStream::open(fx.path());
  ASSERT_TRUE(stream.isOpen());
  DirectoryListing first = stream.read();
  DirectoryListing second = stream.read();
  // The order of entries is up to the file system, so the names are compared as a set here. The
  // second read is compared in order, since nothing changes the directory in between.
  EXPECT_THAT(first.files, UnorderedElementsAreArray(ListingFixture::allFiles()));
  EXPECT_EQ(second.files, first.files) << "a second read starts from the beginning again";
  EXPECT_EQ(second.directories, first.directories);

  DirectoryStream child = stream.openChild("sub");
  ASSERT_TRUE(child.isOpen());
  EXPECT_THAT(child.read().files, ElementsAre("inner.h"));
  EXPECT_FALSE(stream.openChild("linkdir").isOpen()) << "a link in place of a child";
  // An existing entry that is no directory must be refused just as a missing name is.
  EXPECT_FALSE(stream.openChild("a.h").isOpen());
  EXPECT_FALSE(stream.openChild("missing").isOpen());

  DirectoryStream moved(std::move(child));
  EXPECT_FALSE(child.isOpen());  // NOLINT(bugprone-use-after-move): moved-from state
  EXPECT_THAT(moved.read().files, ElementsAre("inner.h"));
  DirectoryStream assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.isOpen());  // NOLINT(bugprone-use-after-move)
  EXPECT_THAT(assigned.read().files, ElementsAre("inner.h"));

  // A stream that was never opened must give an empty listing and not throw: Directory::list reads
  // whatever open() returned without checking it.
  DirectoryStream closed;
  EXPECT_FALSE(closed.isOpen());
  EXPECT_FALSE(closed.openChild("sub").isOpen());
  EXPECT_THAT(closed.read().files, IsEmpty());
  EXPECT_FALSE(DirectoryStream::open(fx.file("missing")).isOpen());
  EXPECT_FALSE(DirectoryStream::open(fx.file("a.h")).isOpen());
}

// Gives a failed comparison words to print instead of enum numbers. The switch has no default, so
// a compiler can warn here when EntryKind gains a value.
const char* kindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::file:
      return "file";
    case EntryKind::directory:
      return "directory";
    case EntryKind::skipped:
      return "skipped";
  }
  return "?";
}

// The type the stream reports decides; DT_UNKNOWN, which some file systems give for
// every entry, is settled by a look at the entry that does not follow links (tried
// again when a signal interrupts it), and an entry that has gone by then is skipped.
TEST(DirectoryEntryTest, ClassifiesByReportedTypeOrByLookingWhenUnknown) {
  ListingFixture fx;
  FileSystem::UniqueFd dir = FileSystem::posix::openDirectoryAt(AT_FDCWD, fx.path().c_str());
  ASSERT_TRUE(dir.valid());
  struct Case {
    const char* name;
    unsigned char type;
    EntryKind expected;
  };
  // Several names appear under both their reported type and DT_UNKNOWN, because the lookup must
  // reach the same answer: `sub` is a directory either way. The dot entries are skipped under
  // both, or a walk would enter itself or its parent.
  const Case cases[] = {
      {"a.h", DT_REG, EntryKind::file},
      {"sub", DT_DIR, EntryKind::directory},
      {".git", DT_DIR, EntryKind::directory},
      {".", DT_DIR, EntryKind::skipped},
      {"..", DT_DIR, EntryKind::skipped},
      {"link.h", DT_LNK, EntryKind::skipped},
      {"pipe.h", DT_FIFO, EntryKind::skipped},
      // A reported type is taken as it is, without a look at the entry.
      {"gone-file", DT_REG, EntryKind::file},
      {"gone-dir", DT_DIR, EntryKind::directory},
      {"a.h", DT_UNKNOWN, EntryKind::file},
      {"dir\\name.h", DT_UNKNOWN, EntryKind::file},
      {"sub", DT_UNKNOWN, EntryKind::directory},
      {".", DT_UNKNOWN, EntryKind::skipped},
      {"..", DT_UNKNOWN, EntryKind::skipped},
      {"link.h", DT_UNKNOWN, EntryKind::skipped},
      {"linkdir", DT_UNKNOWN, EntryKind::skipped},
      {"broken.h", DT_UNKNOWN, EntryKind::skipped},
      {"pipe.h", DT_UNKNOWN, EntryKind::skipped},
      {"vanished", DT_UNKNOWN, EntryKind::skipped},
  };
  for (bool interrupted : {false, true}) {
    // Lives for one turn of the loop, so the first turn runs with plain lookups and the second has
    // the interruption from its start to its end.
    std::optional<swarmtest::InterruptedStat> seam;
    if (interrupted) seam.emplace();
    for (const Case& c : cases) {
      EXPECT_STREQ(kindName(classifyEntry(dir.get(), c.name, c.type)), kindName(c.expected))
          << "entry '" << c.name << "', reported type " << int{c.type}
          << (interrupted ? ", lookups interrupted" : "");
    }
  }
}

// The file system of an open directory is its device number, also when a signal
// interrupts the lookup; a stream that is not open tells nothing.
TEST(DirectoryStreamTest, FileSystemIsTheDevice) {
  ScratchDir dir;
  struct stat st;
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  DirectoryStream stream = DirectoryStream::open(dir.path());
  ASSERT_TRUE(stream.isOpen());
  for (bool interrupted : {false, true}) {
    std::optional<swarmtest::InterruptedStat> seam;
    if (interrupted) seam.emplace();
    // Reset on each turn, so that the second lookup cannot pass on the value the first one left.
    std::uint64_t id = 0;
    EXPECT_TRUE(stream.fileSystem(id)) << (interrupted ? "lookup interrupted" : "");
    EXPECT_EQ(id, static_cast<std::uint64_t>(st.st_dev));
  }
  // Any value the lookup would not produce by default serves here; it must survive the failed
  // call.
  std::uint64_t id = 7;
  EXPECT_FALSE(DirectoryStream().fileSystem(id));
  EXPECT_EQ(id, 7u);
}

}  // namespace
