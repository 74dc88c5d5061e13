#include "index/Index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conveyor/Conveyor.h"
#include "seekerswarm/SeekerSwarm.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TmpfsMount.h"

namespace {

using swarmindex::FsKind;
using swarmindex::Index;
using swarmtest::ScratchDir;

constexpr std::int64_t kHourNs = 3600'000'000'000LL;

std::int64_t realNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::int64_t ctimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

// The file system of the scratch folder as the index sees it, but a tmpfs taken for a
// disk one: the tests that expect records get them wherever $TMPDIR is.
FsKind diskKind(int fd) {
  const FsKind k = swarmindex::fileSystemKindOf(fd);
  return k == FsKind::memory ? FsKind::fine : k;
}

// An ext4 image made with 128-byte inodes (whole-second times), loop-mounted on a
// directory for the life of the object. Needs root, mkfs.ext4 and loop devices; where
// any is missing the object holds no mount and says why.
class CoarseExt4Mount {
 public:
  explicit CoarseExt4Mount(const ScratchDir& scratch)
      : image_(scratch.file("coarse.img")), dir_(scratch.mkdir("coarse")) {
    if (::geteuid() != 0) {
      why_ = "loop mounts need root";
      return;
    }
    const std::string make = "truncate -s 16M '" + image_ + "' && mkfs.ext4 -q -F -I 128 '" +
                             image_ + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      why_ = "cannot make an ext4 image with 128-byte inodes (mkfs.ext4)";
      return;
    }
    const std::string mount = "mount -o loop '" + image_ + "' '" + dir_ + "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
      why_ = "cannot loop-mount an ext4 image here";
      return;
    }
    mounted_ = true;
  }
  ~CoarseExt4Mount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);  // the loop device clears itself
  }
  CoarseExt4Mount(const CoarseExt4Mount&) = delete;
  CoarseExt4Mount& operator=(const CoarseExt4Mount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skipReason() const { return why_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string image_, dir_, why_;
  bool mounted_ = false;
};

// A tree, a folder for its store, and searches of it through the whole pipeline. The
// index's clock runs an hour ahead, so that every file written by the test counts as
// old enough to be trusted, unless a test sets it; the tree's file system is taken for
// a disk one (diskKind) unless a test asks for the kind the index sees.
class IndexTest : public ::testing::Test {
 protected:
  IndexTest() {
    tree.mkdir("sub");
    tree.write("a.txt", "alpha beta gamma\n");
    tree.write("b.txt", "delta epsilon\n");
    tree.write("sub/c.txt", "zeta eta theta\n");
    tree.write("sub/d.log", "alpha in a log\n");
  }

  swarmindex::Settings settings(const std::string& text) {
    return {root, text, folder.path() + "/store", [] { return realNow() + kHourNs; }, diskKind};
  }

  std::unique_ptr<Index> openIndex(const std::string& text) {
    std::string why;
    auto index = Index::open(settings(text), why);
    EXPECT_TRUE(index) << why;
    return index;
  }
  std::unique_ptr<Index> openIndex(const swarmindex::Settings& s) {
    std::string why;
    auto index = Index::open(s, why);
    EXPECT_TRUE(index) << why;
    return index;
  }

  // The matching paths of a search, sorted; the files the walk handed out go to
  // `queued`.
  std::vector<std::string> search(const std::vector<std::string>& patterns,
                                  const std::string& text, Index* index,
                                  size_t* queued = nullptr, int threads = 3) {
    Conveyor conveyor;
    conveyor.initialize(std::string(root), std::vector<std::string>(patterns), true,
                        Sifter::bfs);
    if (index != nullptr) conveyor.setFileFilter(index->filter());
    FileResultRepo results;
    conveyor.startBuild();
    SeekerSwarm swarm;
    std::string t = text;
    swarm.initialize(t, &conveyor, &results, threads);
    if (index != nullptr) swarm.setRecorder(index->recorder());
    swarm.startSearch();
    swarm.waitForFinish();
    conveyor.waitForFinish();
    if (queued != nullptr) *queued = conveyor.queuedCount();
    if (index != nullptr) {
      EXPECT_EQ(index->finish(), "");
    }
    std::vector<std::string> found = results.getFileList();
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string path(const std::string& rel) const { return root + "/" + rel; }

  // Whether a session of `index` takes the file `rel` to record it.
  bool startsRecording(Index& index, const std::string& rel) {
    auto session = index.recorder()->session();
    const int fd = ::open(path(rel).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << rel;
    const bool started = session->start(path(rel), fd);
    ::close(fd);
    return started;
  }

  ScratchDir tree{"index-tree"};
  ScratchDir folder{"index-folder"};
  std::string root = tree.path();  // the searched tree: `tree`, or a mount in `folder`
};

TEST_F(IndexTest, RulesOutRecordedFilesThatLackTheTextAndKeepsTheOthers) {
  {
    auto index = openIndex("alpha");
    EXPECT_EQ(search({"*.txt", "*.log"}, "alpha", index.get()),
              (std::vector<std::string>{path("a.txt"), path("sub/d.log")}));
    EXPECT_EQ(index->recordedCount(), 4u);
  }
  auto index = openIndex("alpha");
  size_t queued = 0;
  EXPECT_EQ(search({"*.txt", "*.log"}, "alpha", index.get(), &queued),
            (std::vector<std::string>{path("a.txt"), path("sub/d.log")}));
  EXPECT_EQ(queued, 2u);
  // Folded trigrams serve a text in other letter cases too; they rule out nothing
  // that holds it.
  auto upper = openIndex("ALPHA");
  EXPECT_EQ(search({"*.txt"}, "ALPHA", upper.get(), &queued), std::vector<std::string>{});
  EXPECT_EQ(queued, 1u);
}

// Every change to a recorded file that a stamp shows makes it searched again.
TEST_F(IndexTest, ChangedFilesAreSearchedAgain) {
  {
    auto index = openIndex("delta");
    search({"*.txt"}, "delta", index.get());
    ASSERT_EQ(index->recordedCount(), 3u);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path("a.txt").c_str(), &before), 0);
  // The same size, the old mtime set back: only the ctime tells.
  swarmtest::writeFile(path("a.txt"), "delta beta gamma\n");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("a.txt").c_str(), times, 0), 0);
  // Replaced by another file under the name of a recorded one.
  swarmtest::writeFile(path("sub/new.txt"), "delta again\n");
  ASSERT_EQ(::rename(path("sub/new.txt").c_str(), path("sub/c.txt").c_str()), 0);
  auto index = openIndex("delta");
  EXPECT_EQ(search({"*.txt"}, "delta", index.get()),
            (std::vector<std::string>{path("a.txt"), path("b.txt"), path("sub/c.txt")}));
}

// Files seen under one pattern and then another both end up in one record.
TEST_F(IndexTest, SearchesOfOtherPatternsMergeIntoOneRecord) {
  { auto index = openIndex("nothing"); search({"*.txt"}, "nothing", index.get()); }
  { auto index = openIndex("nothing"); search({"*.log"}, "nothing", index.get()); }
  auto index = openIndex("nothing");
  size_t queued = 0;
  EXPECT_EQ(search({"*.txt", "*.log"}, "nothing", index.get(), &queued),
            std::vector<std::string>{});
  EXPECT_EQ(queued, 0u);
}

// A file whose times are within the gap of the moment it is read, or that changes
// while it is read, is not recorded.
TEST_F(IndexTest, FreshOrChangingFilesAreNotRecorded) {
  struct stat st {};
  ASSERT_EQ(::stat(path("a.txt").c_str(), &st), 0);
  const std::int64_t ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  for (const auto& [offsetNs, recorded] :
       std::vector<std::pair<std::int64_t, bool>>{{1'000'000, false}, {2'500'000'000, true}}) {
    auto s = settings("x");
    s.clock = [ctime, offsetNs = offsetNs] { return ctime + offsetNs; };
    std::string why;
    auto index = Index::open(s, why);
    ASSERT_TRUE(index) << why;
    auto session = index->recorder()->session();
    const int fd = ::open(path("a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(session->start(path("a.txt"), fd), recorded) << offsetNs;
    ::close(fd);
  }
  auto index = openIndex("x");
  auto session = index->recorder()->session();
  const int fd = ::open(path("b.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(session->start(path("b.txt"), fd));
  session->add("delta epsilon\n", 14);
  ASSERT_EQ(::pwrite(fd, "!", 1, 13), 1);
  session->finish(fd, true);
  // Read whole, but not to its end: not recorded either.
  const int fd2 = ::open(path("a.txt").c_str(), O_RDONLY);
  ASSERT_TRUE(session->start(path("a.txt"), fd2));
  session->add("alpha", 5);
  session->finish(fd2, false);
  ::close(fd);
  ::close(fd2);
  EXPECT_EQ(index->recordedCount(), 0u);
}

// A text that most files hold: the filter, asked about enough files and ruling out
// too few, steps aside for the rest of the search, and recording stops with it.
TEST_F(IndexTest, FilterStepsAsideWhenItRulesOutTooFew) {
  for (int i = 0; i < 4200; ++i)
    tree.write("many/f" + std::to_string(i) + ".txt", "common words " + std::to_string(i) + "\n");
  { auto index = openIndex("common"); search({"*.txt"}, "common", index.get()); }
  const int fd = ::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (const auto& [text, stepsAside] :
       std::vector<std::pair<std::string, bool>>{{"common", true}, {"absent", false}}) {
    auto index = openIndex(text);
    EXPECT_EQ(search({"*.txt"}, text, index.get()).size(), text == "common" ? 4200u : 0u);
    EXPECT_EQ(index->filter()->enter(tree.path() + "/many/", fd) == nullptr, stepsAside) << text;
  }
  ::close(fd);
}

TEST_F(IndexTest, FolderAndStoreAreTheUsersAlone) {
  auto index = openIndex("alpha");
  search({"*.txt"}, "alpha", index.get());
  struct stat st {};
  ASSERT_EQ(::stat((folder.path() + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  DIR* d = ::opendir((folder.path() + "/store").c_str());
  ASSERT_NE(d, nullptr);
  int stores = 0;
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ASSERT_EQ(::stat((folder.path() + "/store/" + e->d_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e->d_name;
    ++stores;
  }
  ::closedir(d);
  EXPECT_GE(stores, 1);
  std::ostringstream info;
  std::string why;
  ASSERT_TRUE(swarmindex::describeStores(folder.path() + "/store", info, why)) << why;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tree.path().c_str(), real), nullptr);
  EXPECT_EQ(info.str().rfind(std::string(real) + ": 3 files, ", 0), 0u) << info.str();
  ASSERT_TRUE(swarmindex::dropStore(tree.path(), folder.path() + "/store", why)) << why;
  EXPECT_FALSE(swarmindex::dropStore(tree.path(), folder.path() + "/store", why));
  info.str("");
  ASSERT_TRUE(swarmindex::describeStores(folder.path() + "/store", info, why));
  EXPECT_EQ(info.str(), "");
  d = ::opendir((folder.path() + "/store").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (const struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') left.push_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(left, std::vector<std::string>{});  // every file of the store
}

// A name gone from a directory leaves its record when the record is next written.
TEST_F(IndexTest, NamesGoneLeaveTheRecord) {
  auto described = [&] {
    std::ostringstream info;
    std::string why;
    EXPECT_TRUE(swarmindex::describeStores(folder.path() + "/store", info, why)) << why;
    return info.str();
  };
  { auto index = openIndex("alpha"); search({"*.txt"}, "alpha", index.get()); }
  EXPECT_NE(described().find(": 3 files, "), std::string::npos) << described();
  ASSERT_EQ(::unlink(path("b.txt").c_str()), 0);
  swarmtest::writeFile(path("a.txt"), "alpha, rewritten\n");
  { auto index = openIndex("alpha"); search({"*.txt"}, "alpha", index.get()); }
  EXPECT_NE(described().find(": 2 files, "), std::string::npos) << described();
}

// The cases where the store cannot be used: open gives no index and one line why.
TEST_F(IndexTest, UnusableStoresGiveNoIndexAndSayWhy) {
  std::string why;
  auto inside = settings("alpha");
  inside.folder = path("sub/store");
  EXPECT_FALSE(Index::open(inside, why));
  EXPECT_NE(why.find("inside the searched tree"), std::string::npos) << why;

  auto notDir = settings("alpha");
  notDir.folder = folder.write("plain-file", "x");
  EXPECT_FALSE(Index::open(notDir, why));
  EXPECT_NE(why.find("not a directory"), std::string::npos) << why;

  auto foreign = settings("alpha");
  foreign.folder = folder.mkdir("foreign");
  ASSERT_EQ(::chown(foreign.folder.c_str(), 12345, 12345) == 0 || ::geteuid() != 0, true);
  if (::geteuid() == 0) {
    EXPECT_FALSE(Index::open(foreign, why));
    EXPECT_NE(why.find("owned by another user"), std::string::npos) << why;
  }
}

// A store overwritten with garbage or cut short is never trusted: no index and one
// line, or an index that rules out nothing; then a fresh store the time after.
TEST_F(IndexTest, DamagedStoreIsDroppedAndRebuilt) {
  {
    auto index = openIndex("alpha");
    search({"*.txt", "*.log"}, "alpha", index.get());
    ASSERT_EQ(index->recordedCount(), 4u);
  }
  for (const char* name : {"garbage", "truncated"}) {
    // The store file: the one *.db in the folder.
    std::string db;
    {
      DIR* d = ::opendir((folder.path() + "/store").c_str());
      ASSERT_NE(d, nullptr);
      while (const struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 3 && n.substr(n.size() - 3) == ".db") db = folder.path() + "/store/" + n;
      }
      ::closedir(d);
    }
    ASSERT_FALSE(db.empty());
    if (std::string(name) == "garbage") {
      swarmtest::writeFile(db, std::string(8192, 'g'), 0600);
    } else {
      ASSERT_EQ(::truncate(db.c_str(), 4096 + 100), 0);
    }
    ::unlink((db + "-wal").c_str());
    ::unlink((db + "-shm").c_str());
    std::string why;
    auto damaged = Index::open(settings("alpha"), why);
    if (damaged) {
      // Opened: whatever it reads must not rule out a file that holds the text.
      EXPECT_EQ(search({"*.txt", "*.log"}, "alpha", damaged.get()),
                (std::vector<std::string>{path("a.txt"), path("sub/d.log")}))
          << name;
      damaged.reset();
    } else {
      EXPECT_NE(why.find("removed"), std::string::npos) << name << ": " << why;
    }
    auto fresh = openIndex("alpha");
    ASSERT_TRUE(fresh) << name;
    EXPECT_EQ(search({"*.txt", "*.log"}, "alpha", fresh.get()),
              (std::vector<std::string>{path("a.txt"), path("sub/d.log")}));
  }
}

// Young files, the index's clock not moved ahead: which ones a session takes, by the
// kind of their file system and their age from their ctime. Records found on a kind
// that is never trusted are not used either.
TEST_F(IndexTest, YoungFilesAndKindsThatAreNeverTrusted) {
  const std::int64_t ctime = ctimeOf(path("a.txt"));
  struct Case {
    FsKind kind;
    std::int64_t ageNs;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {FsKind::fine, 5'000'000, false},       {FsKind::fine, 30'000'000, true},
      {FsKind::coarse, 30'000'000, false},    {FsKind::coarse, 1'500'000'000, false},
      {FsKind::layered, 30'000'000, false},   {FsKind::network, 30'000'000, false},
      {FsKind::network, 1'800'000'000'000, false},
      {FsKind::unkept, 30 * kHourNs, false},  {FsKind::memory, 30 * kHourNs, false},
  };
  for (const Case& c : cases) {
    ScratchDir store("index-store");
    auto s = settings("x");
    s.folder = store.path();
    s.clock = [ctime, age = c.ageNs] { return ctime + age; };
    s.fileSystemKind = [kind = c.kind](int) { return kind; };
    auto index = openIndex(s);
    ASSERT_TRUE(index);
    EXPECT_EQ(startsRecording(*index, "a.txt"), c.recorded)
        << static_cast<int>(c.kind) << " at " << c.ageNs << " ns";
  }
  // Recorded as on a disk, then found on a tmpfs or a FAT volume: searched.
  {
    auto index = openIndex("alpha");
    search({"*.txt"}, "alpha", index.get());
    ASSERT_EQ(index->recordedCount(), 3u);
  }
  for (FsKind kind : {FsKind::memory, FsKind::unkept, FsKind::fine}) {
    auto s = settings("alpha");
    s.fileSystemKind = [kind](int) { return kind; };
    auto index = openIndex(s);
    size_t queued = 0;
    EXPECT_EQ(search({"*.txt"}, "alpha", index.get(), &queued),
              std::vector<std::string>{path("a.txt")});
    EXPECT_EQ(queued, kind == FsKind::fine ? 1u : 3u) << static_cast<int>(kind);
  }
}

// On a tmpfs, as the index sees it, nothing is recorded: a store through a shared
// mapping of a file there never moves its times again.
TEST_F(IndexTest, NothingIsRecordedOnATmpfs) {
  swarmtest::TmpfsMount mount(folder.mkdir("tmpfs"));
  if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
  root = folder.path() + "/tmpfs";
  swarmtest::writeFile(path("a.txt"), "alpha beta gamma\n");
  auto s = settings("alpha");
  s.fileSystemKind = nullptr;
  auto index = openIndex(s);
  EXPECT_EQ(search({"*.txt"}, "alpha", index.get()), std::vector<std::string>{path("a.txt")});
  EXPECT_EQ(index->recordedCount(), 0u);
}

// A writer through a shared mapping: its first store to a clean page moves the file's
// times, later ones to the page while it is dirty do not. A file recorded while its
// page is dirty must show the next store, on the scratch folder's file system as the
// index sees it and on a tmpfs.
TEST_F(IndexTest, StoresThroughASharedMappingAreSeen) {
  swarmtest::TmpfsMount mount(folder.mkdir("tmpfs"));
  std::vector<std::string> roots{tree.path()};
  if (mount.mounted()) roots.push_back(folder.path() + "/tmpfs");
  for (const std::string& r : roots) {
    SCOPED_TRACE(r);
    root = r;
    ScratchDir store("index-store");
    auto s = settings("delta");
    s.folder = store.path();
    s.fileSystemKind = nullptr;
    const std::string file = path("mapped.map");
    swarmtest::writeFile(file, "alpha beta gamma\n");
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, 17, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    char* bytes = static_cast<char*>(mapped);
    bytes[0] = 'a';  // the page dirty, its times moved now
    {
      auto index = openIndex(s);
      EXPECT_EQ(search({"*.map"}, "delta", index.get()), std::vector<std::string>{});
      const int probe = ::open(file.c_str(), O_RDONLY);
      const bool memory = swarmindex::fileSystemKindOf(probe) == FsKind::memory;
      ::close(probe);
      // Recorded on a disk (so that the case below means something), not on a tmpfs.
      EXPECT_EQ(index->recordedCount(), memory ? 0u : 1u);
    }
    std::memcpy(bytes, "delta", 5);
    ::munmap(mapped, 17);
    auto index = openIndex(s);
    EXPECT_EQ(search({"*.map"}, "delta", index.get()), std::vector<std::string>{file});
    ASSERT_EQ(::unlink(file.c_str()), 0);
  }
}

// ext4 with 128-byte inodes keeps whole seconds under the type of the nanosecond one:
// a file recorded within its second and rewritten in it with the same size would keep
// its stamp. Where tests may loop-mount an image.
TEST_F(IndexTest, WholeSecondTimesOnANanosecondTypeTakeTheCoarseGap) {
  CoarseExt4Mount mount(folder);
  if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
  root = mount.dir();
  swarmtest::writeFile(path("a.txt"), "alpha beta gamma\n");
  const std::int64_t ctime = ctimeOf(path("a.txt"));
  ASSERT_EQ(ctime % 1'000'000'000, 0) << "the image keeps nanoseconds";
  for (const auto& [ageNs, recorded] : std::vector<std::pair<std::int64_t, bool>>{
           {500'000'000, false}, {1'900'000'000, false}, {2'100'000'000, true}}) {
    ScratchDir store("index-store");
    auto s = settings("x");
    s.folder = store.path();
    s.clock = [ctime, age = ageNs] { return ctime + age; };
    s.fileSystemKind = nullptr;
    auto index = openIndex(s);
    ASSERT_TRUE(index);
    EXPECT_EQ(startsRecording(*index, "a.txt"), recorded) << ageNs;
  }
  // The whole program's way, by the real clock: searched, rewritten within the same
  // second with the same size, searched again. A second that turns between the two
  // writes proves nothing: tried again, a few times.
  int proved = 0;
  for (int attempt = 0; attempt < 20 && proved < 3; ++attempt) {
    ScratchDir store("index-store");
    auto s = settings("delta");
    s.folder = store.path();
    s.clock = nullptr;
    s.fileSystemKind = nullptr;
    swarmtest::writeFile(path("b.txt"), "alpha beta gamma\n");
    const std::int64_t first = ctimeOf(path("b.txt"));
    {
      auto index = openIndex(s);
      EXPECT_EQ(search({"*.txt"}, "delta", index.get()), std::vector<std::string>{});
    }
    const int fd = ::open(path("b.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "delta beta gamma\n", 17, 0), 17);
    ::close(fd);
    if (ctimeOf(path("b.txt")) != first) continue;
    ++proved;
    auto index = openIndex(s);
    EXPECT_EQ(search({"*.txt"}, "delta", index.get()), std::vector<std::string>{path("b.txt")});
  }
  EXPECT_GT(proved, 0) << "every rewrite fell in another second";
}

// A file time past 2262 does not fit in the stamp's nanoseconds: such a file is not
// recorded, and is searched.
TEST_F(IndexTest, TimesPast2262AreNotTrusted) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {10'413'792'000, 0}};
  if (::utimensat(AT_FDCWD, path("a.txt").c_str(), times, 0) != 0)
    GTEST_SKIP() << "cannot date a file in 2300 here: " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(path("a.txt").c_str(), &st), 0);
  if (st.st_mtim.tv_sec != 10'413'792'000) GTEST_SKIP() << "the file system cannot keep 2300";
  auto index = openIndex("alpha");
  EXPECT_FALSE(startsRecording(*index, "a.txt"));
  EXPECT_EQ(search({"*.txt"}, "alpha", index.get()), std::vector<std::string>{path("a.txt")});
  EXPECT_EQ(index->recordedCount(), 2u);  // b.txt and sub/c.txt
  auto again = openIndex("alpha");
  EXPECT_EQ(search({"*.txt"}, "alpha", again.get()), std::vector<std::string>{path("a.txt")});
}

// The wall clock stepped back past recorded times: a write after the step could take
// a recorded time again, so nothing recorded before it is trusted. A step forward
// keeps the records.
TEST_F(IndexTest, AClockSteppedBackDropsTheRecords) {
  auto at = [&](std::int64_t aheadNs) {
    auto s = settings("alpha");
    s.clock = [aheadNs] { return realNow() + aheadNs; };
    return s;
  };
  {
    auto index = openIndex(at(2 * kHourNs));
    search({"*.txt"}, "alpha", index.get());
    ASSERT_EQ(index->recordedCount(), 3u);
  }
  size_t queued = 0;
  {
    auto index = openIndex(at(kHourNs));  // an hour back
    EXPECT_EQ(search({"*.txt"}, "alpha", index.get(), &queued),
              std::vector<std::string>{path("a.txt")});
    EXPECT_EQ(queued, 3u);
    EXPECT_EQ(index->recordedCount(), 3u);
  }
  auto index = openIndex(at(3 * kHourNs));  // forward
  EXPECT_EQ(search({"*.txt"}, "alpha", index.get(), &queued),
            std::vector<std::string>{path("a.txt")});
  EXPECT_EQ(queued, 1u);
}

// A store whose first file another search holds for writing longer than the wait, when
// this run's clock offset is to be raised: the store is still read, and this run
// records nothing (its offset is not kept).
TEST_F(IndexTest, AStoreHeldByAnotherWriterIsReadAndNotWritten) {
  {
    auto index = openIndex("alpha");
    search({"*.txt"}, "alpha", index.get());
    ASSERT_EQ(index->recordedCount(), 3u);
  }
  std::string db;
  DIR* d = ::opendir((folder.path() + "/store").c_str());
  ASSERT_NE(d, nullptr);
  while (const struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 3 && n.substr(n.size() - 3) == ".db") db = folder.path() + "/store/" + n;
  }
  ::closedir(d);
  ASSERT_FALSE(db.empty());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto s = settings("alpha");
    s.clock = [] { return realNow() + 2 * kHourNs; };  // a later boot, as the store sees it
    auto index = openIndex(s);
    ASSERT_TRUE(index);
    size_t queued = 0;
    EXPECT_EQ(search({"*.txt"}, "alpha", index.get(), &queued),
              std::vector<std::string>{path("a.txt")});
    EXPECT_EQ(queued, 1u);
    EXPECT_EQ(index->recordedCount(), 0u);
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
