#include "index/Index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conveyor/Conveyor.h"
#include "filesystem/internal/Posix.h"
#include "interfaces/IFileFilter.h"
#include "interfaces/IFileRecorder.h"
#include "seekerswarm/SeekerSwarm.h"
#include "tests/index/BindMount.h"
#include "tests/support/Deadline.h"
#include "tests/support/FewDescriptors.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/StoreLine.h"
#include "tests/support/TmpfsMount.h"
#include "tests/support/Unprivileged.h"

// Every allocation through operator new on a thread that has set this fails, as it
// would when memory runs out.
thread_local bool failAllocations = false;

void* operator new(std::size_t size) {
  void* p = failAllocations ? nullptr : std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// GCC, inlining these where a new-expression's memory is deleted, takes the free()
// for a mismatch with the operator new it sees, which is the one above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The forms that pair with these, so that what one allocates the other frees (the
// address sanitizer's own would not match them).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return failAllocations ? nullptr : std::malloc(size != 0 ? size : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using swarmindex::FsKind;
using swarmindex::Index;
using swarmtest::kNobody;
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

// The path of the one "*.db" file (the first shard) in `folder`; empty when none.
std::string firstShard(const std::string& folder) {
  std::string db;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return db;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 3 && n.substr(n.size() - 3) == ".db") db = folder + "/" + n;
  }
  ::closedir(d);
  return db;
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
  std::vector<std::string> search(const std::vector<std::string>& patterns, const std::string& text,
                                  Index* index, size_t* queued = nullptr, int threads = 3,
                                  const std::string& under = "") {
    Conveyor conveyor;
    conveyor.initialize(std::string(under.empty() ? root : under),
                        std::vector<std::string>(patterns), true, Sifter::bfs);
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
    if (index != nullptr) { EXPECT_EQ(index->finish(), ""); }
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

  // Reads the file at `p` whole through `session`, as a searcher would; whether the
  // session took it.
  static bool readWhole(IFileRecorder::Session& session, const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = session.start(p, fd);
    if (taken) {
      const std::string bytes = swarmtest::readAll(fd);
      session.add(bytes.data(), bytes.size());
      session.finish(fd, true);
    }
    ::close(fd);
    return taken;
  }

  // Makes the store know the files `rels` (below the tree) as one search reading them
  // whole would leave it.
  void record(const std::vector<std::string>& rels) {
    auto index = openIndex("unused");
    ASSERT_TRUE(index);
    {
      auto session = index->recorder()->session();
      for (const std::string& rel : rels) { ASSERT_TRUE(readWhole(*session, path(rel))) << rel; }
    }
    ASSERT_EQ(index->finish(), "");
    ASSERT_EQ(index->recordedCount(), rels.size());
  }

  // The descriptors this process holds on files of the store folder.
  size_t storeDescriptors() const {
    char real[PATH_MAX];
    if (::realpath((folder.path() + "/store").c_str(), real) == nullptr) return 0;
    const std::string prefix = std::string(real) + "/";
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (const struct dirent* e = ::readdir(d)) {
      char target[PATH_MAX];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, len).substr(0, prefix.size()) == prefix) ++n;
    }
    ::closedir(d);
    return n;
  }

  // The store's files (names in the store folder), sorted.
  std::vector<std::string> storeFiles() const {
    return swarmtest::namesIn(folder.path() + "/store");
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
  {
    auto index = openIndex("nothing");
    search({"*.txt"}, "nothing", index.get());
  }
  {
    auto index = openIndex("nothing");
    search({"*.log"}, "nothing", index.get());
  }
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
  {
    auto index = openIndex("common");
    search({"*.txt"}, "common", index.get());
  }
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
  {
    auto index = openIndex("alpha");
    search({"*.txt"}, "alpha", index.get());
  }
  EXPECT_NE(described().find(": 3 files, "), std::string::npos) << described();
  ASSERT_EQ(::unlink(path("b.txt").c_str()), 0);
  swarmtest::writeFile(path("a.txt"), "alpha, rewritten\n");
  {
    auto index = openIndex("alpha");
    search({"*.txt"}, "alpha", index.get());
  }
  EXPECT_NE(described().find(": 2 files, "), std::string::npos) << described();
}

// A first search of one large directory: what the writers write grows with the
// directory's files, not with their square (each batch once rewrote the whole record).
// Batches of 16 KiB, so that a few thousand files take many of them.
TEST_F(IndexTest, WritersWriteInProportionToALargeDirectory) {
  std::vector<std::uint64_t> written;
  for (int files : {10000, 20000}) {
    const std::string dir = "one" + std::to_string(files);
    tree.mkdir(dir);
    for (int i = 0; i < files; ++i)
      tree.write(dir + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    auto s = settings("absent");
    s.root = path(dir);
    s.folder = folder.path() + "/" + dir;
    s.batchBytes = 16 * 1024;
    std::string why;
    auto index = Index::open(s, why);
    ASSERT_TRUE(index) << why;
    EXPECT_EQ(search({"*.txt"}, "absent", index.get(), nullptr, 3, path(dir)),
              std::vector<std::string>{});
    EXPECT_EQ(index->recordedCount(), static_cast<std::uint64_t>(files));
    written.push_back(index->writtenBytes());
  }
  ASSERT_GT(written[0], 0u);
  EXPECT_LE(static_cast<double>(written[1]), 2.5 * static_cast<double>(written[0]))
      << written[0] << " bytes written for 10,000 files, " << written[1] << " for 20,000";
}

// A directory recorded in many chunks (batches of 4 KiB): a lookup finds each file in
// whichever chunk holds it, and the next search that records there drops the names
// gone and the parts its own records replace from every chunk.
TEST_F(IndexTest, LargeDirectoryInChunksIsLookedUpAndKeptClean) {
  auto described = [&] {
    std::ostringstream info;
    std::string why;
    EXPECT_TRUE(swarmindex::describeStores(folder.path() + "/store", info, why)) << why;
    return info.str();
  };
  const int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i)
    tree.write("many/f" + std::to_string(i) + ".txt", "apple " + std::to_string(i) + "\n");
  {
    auto s = settings("absent");
    s.batchBytes = 4096;
    std::string why;
    auto index = Index::open(s, why);
    ASSERT_TRUE(index) << why;
    search({"*.txt"}, "absent", index.get());
  }
  EXPECT_NE(described().find(": " + std::to_string(kFiles + 3) + " files, "), std::string::npos)
      << described();
  // A hundred gone, a hundred rewritten under their names.
  std::vector<std::string> rewritten;
  for (int i = 0; i < 200; ++i) {
    const std::string rel = "many/f" + std::to_string(i) + ".txt";
    if (i < 100) {
      ASSERT_EQ(::unlink(path(rel).c_str()), 0);
    } else {
      swarmtest::writeFile(path(rel), "a needle " + std::to_string(i) + "\n");
      rewritten.push_back(path(rel));
    }
  }
  std::sort(rewritten.begin(), rewritten.end());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto index = openIndex("needle");
    size_t queued = 0;
    EXPECT_EQ(search({"*.txt"}, "needle", index.get(), &queued), rewritten);
    EXPECT_LT(queued, static_cast<size_t>(kFiles / 2));  // the rest ruled out
    EXPECT_NE(described().find(": " + std::to_string(kFiles - 100 + 3) + " files, "),
              std::string::npos)
        << described();
  }
}

// A lookup of a record kept in many chunks takes every chunk: each recorded file is
// ruled out whichever chunk holds it, and a file no chunk holds is searched.
TEST_F(IndexTest, LookupInAChunkedRecordFindsEveryChunksNamesAndNoOther) {
  const int kFiles = 600;
  for (int i = 0; i < kFiles; ++i)
    tree.write("many/f" + std::to_string(i) + ".txt", "plum " + std::to_string(i) + "\n");
  {
    auto s = settings("absent");
    s.batchBytes = 2048;  // many batches, each one a chunk of its own
    std::string why;
    auto index = Index::open(s, why);
    ASSERT_TRUE(index) << why;
    search({"*.txt"}, "absent", index.get());
    ASSERT_EQ(index->recordedCount(), static_cast<std::uint64_t>(kFiles + 3));  // and the fixture's
  }
  tree.write("many/new.txt", "plum new\n");
  auto index = openIndex("absent");
  size_t queued = 0;
  EXPECT_EQ(search({"*.txt"}, "absent", index.get(), &queued), std::vector<std::string>{});
  EXPECT_EQ(queued, 1u) << "only the file that no chunk holds is searched";
}

// A store of the format before this one is emptied once when opened, then used.
TEST_F(IndexTest, StoreOfAnOlderFormatIsEmptiedOnce) {
  {
    auto index = openIndex("alpha");
    search({"*.txt"}, "alpha", index.get());
  }
  const std::string db = firstShard(folder.path() + "/store");
  ASSERT_FALSE(db.empty());
  auto query = [&](const char* sql) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    std::string out;
    sqlite3_exec(
        c, sql,
        [](void* to, int n, char** values, char**) {
          for (int i = 0; i < n; ++i)
            static_cast<std::string*>(to)->append(values[i] ? values[i] : "NULL").append(";");
          return 0;
        },
        &out, nullptr);
    sqlite3_close(c);
    return out;
  };
  // As the older format left it: its own table of records, and its number.
  query(
      "CREATE TABLE dirs(path TEXT PRIMARY KEY, rec BLOB);"
      "INSERT INTO dirs VALUES ('', x'00');"
      "UPDATE meta SET value = 4 WHERE key = 'format'");
  ASSERT_EQ(query("SELECT count(*) FROM dirs"), "1;");
  {
    auto index = openIndex("alpha");
    size_t queued = 0;
    EXPECT_EQ(search({"*.txt"}, "alpha", index.get(), &queued),
              std::vector<std::string>{path("a.txt")});
    EXPECT_EQ(queued, 3u);  // nothing known: every file searched, and recorded again
  }
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name = 'dirs'"), "");
  auto index = openIndex("alpha");
  size_t queued = 0;
  EXPECT_EQ(search({"*.txt"}, "alpha", index.get(), &queued),
            std::vector<std::string>{path("a.txt")});
  EXPECT_EQ(queued, 1u);  // known again, not emptied a second time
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

// A folder that a bind mount of the tree puts inside it, by a path that does not
// begin with the tree's: refused all the same, before anything is made there.
TEST_F(IndexTest, FolderInsideTheTreeByAnotherPathIsRefused) {
  ScratchDir other("index-bind");
  const std::string view = other.mkdir("view");
  swarmtest::BindMount mount(tree.path(), view);
  if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
  for (const std::string& folder : {view + "/store", view + "/sub/new/store", view}) {
    SCOPED_TRACE(folder);
    auto s = settings("alpha");
    s.folder = folder;
    std::string why;
    EXPECT_FALSE(Index::open(s, why));
    EXPECT_NE(why.find("inside the searched tree"), std::string::npos) << why;
  }
  struct stat st {};
  EXPECT_NE(::stat(path("store").c_str(), &st), 0) << "a folder was made inside the tree";
  EXPECT_NE(::stat(path("sub/new").c_str(), &st), 0) << "a folder was made inside the tree";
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
    const std::string db = firstShard(folder.path() + "/store");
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

// The directory's record is read through a shard's pool of at most six connections.
// A connection given back is lent again rather than a new one opened; six scopes
// held at once are all answered from the index, a seventh that nobody makes room
// for is searched plainly, and many overlapping lookups that do give their
// connections back are all answered.
TEST_F(IndexTest, LookupsOfOneShardShareSixConnections) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back("f" + std::to_string(i));
    tree.write("lots/" + names.back(), "other words " + std::to_string(i) + "\n");
  }
  std::vector<std::string> rels;
  for (const std::string& n : names) rels.push_back("lots/" + n);
  record(rels);
  auto index = openIndex("needle");
  IFileFilter* filter = index->filter();
  ASSERT_NE(filter, nullptr);
  const int dirFd = ::open(path("lots").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  const std::string dir = path("lots") + "/";
  // Whether the scope rules out every file of the directory.
  auto rulesOutAll = [&](IFileFilter::Directory& scope) {
    bool all = true;
    for (const std::string& n : names) all = !scope.mustSearch(n) && all;
    return all;
  };

  const size_t none = storeDescriptors();
  {
    auto scope = filter->enter(dir, dirFd);
    ASSERT_NE(scope, nullptr);
    EXPECT_TRUE(rulesOutAll(*scope));
  }
  const size_t one = storeDescriptors();
  ASSERT_GT(one, none) << "the connection given back is not kept";
  const size_t perConnection = one - none;
  for (int i = 0; i < 20; ++i) {
    auto scope = filter->enter(dir, dirFd);
    ASSERT_NE(scope, nullptr);
    EXPECT_TRUE(rulesOutAll(*scope)) << "lookup " << i;
  }
  EXPECT_EQ(storeDescriptors(), one) << "a connection given back is not lent again";

  std::vector<std::unique_ptr<IFileFilter::Directory>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(filter->enter(dir, dirFd));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_TRUE(rulesOutAll(*held.back())) << "held scope " << i;
  }
  EXPECT_EQ(storeDescriptors(), none + 6 * perConnection);
  {
    // Nobody gives one back: after its short wait the seventh searches everything.
    auto seventh = filter->enter(dir, dirFd);
    ASSERT_NE(seventh, nullptr);
    for (const std::string& n : names) { EXPECT_TRUE(seventh->mustSearch(n)) << n; }
  }
  EXPECT_EQ(storeDescriptors(), none + 6 * perConnection);
  held.pop_back();
  {
    auto next = filter->enter(dir, dirFd);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(rulesOutAll(*next)) << "the connection given back is not lent again";
  }
  held.clear();

  // Twelve threads, each looking the directory up again and again: more than six
  // lookups overlap, and each waits at most for one that is about to end.
  constexpr int kThreads = 12;
  constexpr int kRounds = 10;
  std::atomic<int> searched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto scope = filter->enter(dir, dirFd);
        for (const std::string& n : names)
          if (scope == nullptr || scope->mustSearch(n)) searched.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(searched.load(), 0) << "lookups left to the plain search";
  EXPECT_LE(storeDescriptors(), none + 6 * perConnection);
  ::close(dirFd);
}

// With standard input closed, the index's own opens get descriptor 0: a new store and
// an existing one still open and rule out, and leave nothing of theirs on descriptor 0.
// (SQLite keeps /dev/null there once one of its opens got it; it is closed again
// before each step, so that the index's next open gets 0 once more.)
TEST_F(IndexTest, StoreWorksWhenItsOpensGetDescriptorZero) {
  tree.write("lots/f0", "other words\n");
  // Each exit code names the step that went wrong.
  const int code = swarmtest::runInChild([&] {
    auto zeroIsFree = [] {
      char target[PATH_MAX] = "";
      const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
      const bool free = n < 0 || std::string_view(target, n) == "/dev/null";
      ::close(STDIN_FILENO);
      return free;
    };
    zeroIsFree();
    for (int run = 0; run < 2; ++run) {  // a new store, then the one it made
      std::string why;
      auto index = Index::open(settings("needle"), why);
      if (!index) return 10 + run;
      if (!zeroIsFree()) return 40 + run;
      if (run == 0) {
        auto session = index->recorder()->session();
        if (!readWhole(*session, path("lots/f0"))) return 20;
      } else {
        const int dirFd = ::open(path("lots").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto scope = index->filter()->enter(path("lots") + "/", dirFd);
        const bool ruledOut = scope != nullptr && !scope->mustSearch("f0");
        scope.reset();
        ::close(dirFd);
        if (!ruledOut) return 21;
      }
      if (!zeroIsFree()) return 40 + run;
      if (!index->finish().empty()) return 30 + run;
      index.reset();
      if (!zeroIsFree()) return 50 + run;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "10/11: open failed (new/existing store), 20: not recorded, 21: not "
                        "ruled out, 30/31: finish failed, 40/41 (open) or 50/51 (finish): a "
                        "descriptor of the index left on 0";
}

// A store file that cannot be opened (a directory or another user's file in its
// place, in a new store or an existing one) gives no index and one line naming it;
// the shards already opened are closed (once: asan sees a second close), and nothing
// of the store is removed.
TEST_F(IndexTest, AShardThatCannotBeOpenedClosesTheOthers) {
  struct Case {
    const char* what;
    bool first;    // the store's first file, else another of its files
    bool fresh;    // the store is new: its other files are made at the same time
    bool foreign;  // a file of another user in its place, else a directory
    const char* why;
  };
  const std::vector<Case> cases = {
      {"another file is a directory", false, false, false, ": Is a directory"},
      {"the first file is a directory", true, false, false, ": Is a directory"},
      {"a new store's other file is a directory", false, true, false, ": Is a directory"},
      {"another file is another user's", false, false, true, " is not a file of ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && ::geteuid() != 0) continue;  // only root can give a file away
    {
      auto index = openIndex("alpha");
      search({"*.txt"}, "alpha", index.get());
    }
    const std::vector<std::string> made = storeFiles();
    ASSERT_GE(made.size(), 2u);
    // The first file ends in .db; the others follow it in order.
    ASSERT_EQ(made[0].substr(made[0].size() - 3), ".db");
    const std::string victim = folder.path() + "/store/" + made[c.first ? 0 : made.size() - 1];
    std::string why;
    if (c.fresh) {
      ASSERT_TRUE(swarmindex::dropStore(tree.path(), folder.path() + "/store", why)) << why;
    }
    ::unlink(victim.c_str());
    if (c.foreign) {
      swarmtest::writeFile(victim, "", 0600);
      ASSERT_EQ(::chown(victim.c_str(), 12345, 12345), 0);
    } else {
      ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    }
    const size_t before = storeDescriptors();
    EXPECT_FALSE(Index::open(settings("alpha"), why));
    EXPECT_NE(why.find(victim + c.why), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(storeDescriptors(), before) << "a connection is left open";
    struct stat st {};
    EXPECT_EQ(::lstat(victim.c_str(), &st), 0) << "the store was removed";
    // Once more in a child whose SQLite says when a connection closed already is
    // closed again (a call on a handle it has freed, which it answers as misuse).
    const int misuses = swarmtest::runInChild([&] {
      static int count = 0;
      void (*log)(void*, int, const char*) = [](void*, int code, const char*) {
        if ((code & 0xff) == SQLITE_MISUSE) ++count;
      };
      if (sqlite3_shutdown() != SQLITE_OK ||
          sqlite3_config(SQLITE_CONFIG_LOG, log, nullptr) != SQLITE_OK)
        return 100;
      std::string ignored;
      if (Index::open(settings("alpha"), ignored)) return 101;
      return std::min(count, 99);
    });
    EXPECT_EQ(misuses, 0) << "100: no log, 101: opened";
    // The next case starts without a store.
    for (const std::string& name : storeFiles()) {
      const std::string file = folder.path() + "/store/" + name;
      ASSERT_TRUE(::unlink(file.c_str()) == 0 || ::rmdir(file.c_str()) == 0) << file;
    }
  }
}

// A tree that spans two file systems: searchers record files of both and the walk
// looks up directories of both at once, each thread asking the index which kind of
// file system a device is (what tsan checks), and every answer is the index's.
TEST_F(IndexTest, TreeOnTwoFileSystems) {
  const std::string mountPoint = tree.mkdir("mnt");
  swarmtest::TmpfsMount mount(mountPoint);
  if (!mount.mounted()) GTEST_SKIP() << mount.skipReason();
  struct stat top {
  }, below{};
  ASSERT_EQ(::stat(tree.path().c_str(), &top), 0);
  ASSERT_EQ(::stat(mountPoint.c_str(), &below), 0);
  ASSERT_NE(top.st_dev, below.st_dev);
  const std::vector<std::string> dirs = {"here", "mnt/there"};
  constexpr int kThreads = 8;
  constexpr int kPerDir = 16;
  std::vector<std::string> rels;
  for (int i = 0; i < kPerDir; ++i) {
    for (const std::string& d : dirs) {
      rels.push_back(d + "/f" + std::to_string(i));
      tree.write(rels.back(), "other words " + std::to_string(i) + "\n");
    }
  }
  {
    // Each thread records every kThreads-th file, one file system after the other.
    auto index = openIndex("unused");
    IFileRecorder* recorder = index->recorder();
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto session = recorder->session();
        for (size_t i = t; i < rels.size(); i += kThreads)
          if (readWhole(*session, path(rels[i]))) taken.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken.load(), static_cast<int>(rels.size()));
    EXPECT_EQ(index->finish(), "");
  }
  auto index = openIndex("needle");
  IFileFilter* filter = index->filter();
  std::atomic<int> searched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 4; ++r) {
        for (size_t d = 0; d < dirs.size(); ++d) {
          const std::string& dir = dirs[(d + t) % dirs.size()];
          const int fd = ::open(path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          auto scope = filter->enter(path(dir) + "/", fd);
          for (int i = 0; i < kPerDir; ++i)
            if (scope == nullptr || scope->mustSearch("f" + std::to_string(i)))
              searched.fetch_add(1);
          scope.reset();
          ::close(fd);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(searched.load(), 0);
}

// Past 512 files asked about, the filter steps aside when it rules out fewer than a
// quarter of them, and past 4096 when it rules out fewer than three quarters: the
// rest of the walk asks it nothing and recording stops.
TEST_F(IndexTest, FilterStepsAsideByTheShareItRulesOut) {
  struct Case {
    int files;
    int without;  // of them, those that lack the text
    bool stepsAside;
  };
  const std::vector<Case> cases = {
      {400, 0, false},      // too few asked to judge
      {600, 120, true},     // 20%
      {600, 180, false},    // 30%
      {4200, 2940, true},   // 70%
      {4200, 3360, false},  // 80%
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(std::to_string(k.without) + " of " + std::to_string(k.files));
    const std::string dir = "share" + std::to_string(c);
    std::vector<std::string> rels;
    for (int i = 0; i < k.files; ++i) {
      rels.push_back(dir + "/f" + std::to_string(i));
      tree.write(rels.back(), (i < k.without ? "other " : "needle ") + std::to_string(i) + "\n");
    }
    tree.write(dir + "/late", "needle, not yet known\n");
    record(rels);
    auto index = openIndex("needle");
    const int fd = ::open(path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int ruledOut = 0;
    {
      auto scope = index->filter()->enter(path(dir) + "/", fd);
      ASSERT_NE(scope, nullptr);
      for (int i = 0; i < k.files; ++i) {
        if (!scope->mustSearch("f" + std::to_string(i))) ++ruledOut;
      }
    }
    EXPECT_EQ(ruledOut, k.without);
    EXPECT_EQ(index->filter()->enter(path(dir) + "/", fd) == nullptr, k.stepsAside);
    auto session = index->recorder()->session();
    EXPECT_EQ(readWhole(*session, path(dir + "/late")), !k.stepsAside);
    session.reset();
    ::close(fd);
    index.reset();
    std::string why;
    ASSERT_TRUE(swarmindex::dropStore(tree.path(), folder.path() + "/store", why)) << why;
  }
}

// The line --index-info prints for a store: its root, the files and their bytes,
// the store's size and its last use.
TEST_F(IndexTest, DescribesAStoreInOneLine) {
  const std::time_t before = std::time(nullptr);
  record({"a.txt", "b.txt", "sub/c.txt"});
  const std::time_t after = std::time(nullptr);
  std::ostringstream info;
  std::string why;
  ASSERT_TRUE(swarmindex::describeStores(folder.path() + "/store", info, why)) << why;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tree.path().c_str(), real), nullptr);
  const size_t bytes = std::string("alpha beta gamma\ndelta epsilon\nzeta eta theta\n").size();
  const std::string line = info.str();
  const std::string head =
      std::string(real) + ": 3 files, " + std::to_string(bytes) + " bytes covered, store ";
  ASSERT_EQ(line.substr(0, head.size()), head) << line;
  const std::time_t used = swarmtest::lastUseIn(line.substr(head.size()));
  EXPECT_GE(used, before) << line;
  EXPECT_LE(used, after) << line;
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
      {FsKind::fine, 5'000'000, false},
      {FsKind::fine, 30'000'000, true},
      {FsKind::coarse, 30'000'000, false},
      {FsKind::coarse, 1'500'000'000, false},
      {FsKind::layered, 30'000'000, false},
      {FsKind::network, 30'000'000, false},
      {FsKind::network, 1'800'000'000'000, false},
      {FsKind::unkept, 30 * kHourNs, false},
      {FsKind::memory, 30 * kHourNs, false},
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

namespace {

// Runs `sql` on the SQLite file at `path`; false when it fails.
bool runSql(const std::string& path, const std::string& sql, sqlite3** keep = nullptr) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (keep != nullptr && ok) {
    *keep = db;
  } else {
    sqlite3_close(db);
  }
  return ok;
}

// Whether the SQLite file `db`, read alone (a copy without its log), holds the table
// `planted`.
bool holdsPlanted(const std::string& db, const ScratchDir& scratch) {
  const std::string copy = scratch.path() + "/check.db";
  ::unlink(copy.c_str());
  swarmtest::writeFile(copy, swarmtest::readFile(db), 0600);
  sqlite3* d = nullptr;
  bool found = false;
  if (sqlite3_open(copy.c_str(), &d) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(d, "SELECT count(*) FROM sqlite_master WHERE name = 'planted'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      found = sqlite3_column_int(st, 0) != 0;
    sqlite3_finalize(st);
  }
  sqlite3_close(d);
  return found;
}

}  // namespace

// Another user who could place a file where a store's files are looked for (a folder
// or a directory above it that others may write, a log, journal or shared memory of
// theirs or open to them, a link) could have SQLite take their pages as the store's
// and write them into the user's own file: records that hide files. Each such store
// is refused, with one line, and what was planted is never read. The user is uid
// 65534 in a child; the plant is a log (or a journal) made by SQLite itself from a
// copy of the user's store, adding a table `planted`; the first row, a log of the
// user's own in a sound folder (what a crash leaves), shows that a log in that place
// is read.
TEST_F(IndexTest, PlantedStoreFilesAreRefusedAndNeverRead) {
  struct Case {
    const char* name;
    // Plants the log made at `log` (and changes modes) for the store folder `store`
    // below `home`, in the scratch directory `base`.
    std::function<void(const std::string& base, const std::string& home, const std::string& store,
                       const std::string& db, const std::string& log)>
        plant;
    const char* refusal;  // what the line says; null: the store is used
  };
  auto placeLog = [](const std::string& log, const std::string& at, uid_t owner, mode_t mode) {
    swarmtest::writeFile(at, swarmtest::readFile(log), mode);
    ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  };
  std::string journal;  // a rollback journal made from a copy of the store
  const std::vector<Case> cases = {
      {"a log of our own",
       [&](auto&, auto&, auto&, auto& db, auto& log) { placeLog(log, db + "-wal", kNobody, 0600); },
       nullptr},
      {"a log of another user",
       [&](auto&, auto&, auto&, auto& db, auto& log) { placeLog(log, db + "-wal", 0, 0666); },
       "is owned by another user"},
      {"a log anyone may write",
       [&](auto&, auto&, auto&, auto& db, auto& log) { placeLog(log, db + "-wal", kNobody, 0666); },
       "may be written by others"},
      {"a journal of another user",
       [&](auto&, auto&, auto&, auto& db, auto&) { placeLog(journal, db + "-journal", 0, 0666); },
       "is owned by another user"},
      {"shared memory of another user",
       [&](auto&, auto&, auto&, auto& db, auto& log) {
         placeLog(log, db + "-wal", kNobody, 0600);
         swarmtest::writeFile(db + "-shm", std::string(32768, '\0'), 0666);
         ASSERT_EQ(::chmod((db + "-shm").c_str(), 0666), 0);
       },
       "is owned by another user"},
      {"a linked log",
       [&](auto& base, auto&, auto&, auto& db, auto& log) {
         placeLog(log, base + "/elsewhere-wal", kNobody, 0600);
         ASSERT_EQ(::symlink((base + "/elsewhere-wal").c_str(), (db + "-wal").c_str()), 0);
         ASSERT_EQ(::lchown((db + "-wal").c_str(), kNobody, kNobody), 0);
       },
       "is not a file"},
      {"a folder its group may write",
       [&](auto&, auto&, auto& store, auto& db, auto& log) {
         placeLog(log, db + "-wal", kNobody, 0600);
         ASSERT_EQ(::chmod(store.c_str(), 0770), 0);
       },
       "may be written by others"},
      {"a folder in a directory others may write",
       [&](auto&, auto& home, auto&, auto& db, auto& log) {
         placeLog(log, db + "-wal", kNobody, 0600);
         ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
       },
       "which others may write to"},
      {"a folder in a directory of another user",
       [&](auto&, auto& home, auto&, auto& db, auto& log) {
         placeLog(log, db + "-wal", kNobody, 0600);
         ASSERT_EQ(::chown(home.c_str(), 12345, 12345), 0);
       },
       "which belongs to another user"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir base("index-planted");
    const std::string home = base.mkdir("home");
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    const std::string store = home + "/store";
    auto s = settings("alpha");
    s.folder = store;
    // The user's first search: a store of theirs, its log checkpointed and gone.
    auto openAsUser = [&](bool search) {
      return swarmtest::runAsNobody([&](std::string& report) {
        std::string why;
        auto index = Index::open(s, why);
        if (!index) {
          report = why;
          return 1;
        }
        if (search) this->search({"*.txt"}, "alpha", index.get());
        report = index->finish();
        return 0;
      });
    };
    const swarmtest::ChildOutcome first = openAsUser(true);
    if (!first.ran()) GTEST_SKIP() << first.skipReason;
    ASSERT_EQ(first.exitCode, 0) << first.failure << first.report;
    const std::string db = firstShard(store);
    ASSERT_FALSE(db.empty());
    struct stat st {};
    ASSERT_NE(::lstat((db + "-wal").c_str(), &st), 0);
    // The plant: a log made from a copy of the store.
    const std::string forge = base.mkdir("forge");
    const std::string copy = forge + "/copy.db";
    swarmtest::writeFile(copy, swarmtest::readFile(db), 0600);
    sqlite3* held = nullptr;
    ASSERT_TRUE(runSql(copy,
                       "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                       "CREATE TABLE planted(x); INSERT INTO planted VALUES (1)",
                       &held));
    // And a journal whose rollback puts the copy's pages (with the table) back: held
    // in the middle of a transaction that drops the table, written without syncs, so
    // that its header is whole.
    const std::string other = forge + "/other.db";
    swarmtest::writeFile(other, swarmtest::readFile(db), 0600);
    sqlite3* rolling = nullptr;
    ASSERT_TRUE(runSql(other,
                       "PRAGMA journal_mode=DELETE;"
                       "CREATE TABLE planted(x); INSERT INTO planted VALUES (1)"));
    ASSERT_TRUE(runSql(other,
                       "PRAGMA synchronous=OFF; PRAGMA journal_mode=DELETE;"
                       "BEGIN; DROP TABLE planted",
                       &rolling));
    journal = other + "-journal";
    c.plant(base.path(), home, store, db, copy + "-wal");
    sqlite3_close(held);
    sqlite3_close(rolling);
    if (HasFatalFailure()) return;

    const swarmtest::ChildOutcome second = openAsUser(false);
    ASSERT_TRUE(second.ran()) << second.skipReason;
    ASSERT_TRUE(second.exited) << second.failure;
    if (c.refusal == nullptr) {
      EXPECT_EQ(second.exitCode, 0) << second.report;
      EXPECT_TRUE(holdsPlanted(db, base)) << "a log in that place is not read: the plant "
                                             "would not show";
      continue;
    }
    EXPECT_EQ(second.exitCode, 1) << "the store was used";
    EXPECT_NE(second.report.find(c.refusal), std::string::npos) << second.report;
    EXPECT_EQ(second.report.find('\n'), std::string::npos) << second.report;
    EXPECT_FALSE(holdsPlanted(db, base)) << "the planted log was written into the store";
  }
}

// The walk's question about a file answers, and never throws, when the file's name
// cannot be copied for want of memory: the file is searched.
TEST_F(IndexTest, FilterAnswersWithoutMemory) {
  const std::string name = "a-name-longer-than-any-short-string.txt";
  tree.write(name, "nothing to see\n");
  {
    auto index = openIndex("alpha");
    search({"*.txt"}, "alpha", index.get());
  }
  auto index = openIndex("alpha");
  const int fd = ::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  {
    auto scope = index->filter()->enter(tree.path() + "/", fd);
    ASSERT_TRUE(scope);
    EXPECT_FALSE(scope->mustSearch("b.txt"));  // the record is looked up here
    bool answer = false;
    failAllocations = true;
    try {
      answer = scope->mustSearch(name);
    } catch (...) {
      failAllocations = false;
      ADD_FAILURE() << "mustSearch threw";
    }
    failAllocations = false;
    EXPECT_TRUE(answer);
  }
  ::close(fd);
}

// A lookup waiting for a read connection of its shard gets the one given back to
// that shard, however many lookups of other shards wait too: the connection given
// back wakes a waiter of its own shard, not any waiter. The waits are as long as the
// hang limit, so a waiter left asleep shows as a file searched instead of ruled out.
TEST_F(IndexTest, ReaderGivenBackWakesAWaiterOfItsShard) {
  // Two directories whose records lie in two shards.
  std::vector<std::string> dirs;
  for (int i = 0; i < 16 && dirs.size() < 2; ++i) {
    const std::string key = "d" + std::to_string(i) + "/";
    if (dirs.empty() || Index::shardOfDirectory(key) != Index::shardOfDirectory(dirs[0]))
      dirs.push_back(key);
  }
  ASSERT_EQ(dirs.size(), 2u);
  for (const std::string& d : dirs) tree.write(d + "f.txt", "nothing to see\n");
  {
    auto index = openIndex("zzz");
    search({"*.txt"}, "zzz", index.get());
  }

  std::atomic<int> waiting{0};
  auto s = settings("alpha");
  s.readerWait = std::chrono::duration_cast<std::chrono::milliseconds>(swarmtest::kHangLimit);
  s.onReaderWait = [&] { waiting.fetch_add(1); };
  std::string why;
  auto index = Index::open(s, why);
  ASSERT_TRUE(index) << why;
  std::vector<int> fds;
  for (const std::string& d : dirs) {
    fds.push_back(::open(path(d).c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
  }
  // A question about f.txt, which lacks the text: false once the record is read.
  auto scopeOf = [&](size_t which) {
    return index->filter()->enter(tree.path() + "/" + dirs[which], fds[which]);
  };
  // Every connection of both shards lent.
  std::vector<std::vector<std::unique_ptr<IFileFilter::Directory>>> held(2);
  for (size_t which = 0; which < 2; ++which) {
    for (size_t i = 0; i < Index::readersPerShard(); ++i) {
      held[which].push_back(scopeOf(which));
      ASSERT_TRUE(held[which].back());
      ASSERT_FALSE(held[which].back()->mustSearch("f.txt"));
    }
  }
  ASSERT_EQ(waiting.load(), 0);
  // Waiters of the first shard first, then the one of the second.
  constexpr int kOthers = 5;
  std::vector<std::thread> threads;
  std::atomic<int> othersRuledOut{0};
  for (int i = 0; i < kOthers; ++i) {
    threads.emplace_back([&] {
      auto scope = scopeOf(0);
      if (!scope->mustSearch("f.txt")) othersRuledOut.fetch_add(1);
    });
  }
  ASSERT_TRUE(swarmtest::waitUntil([&] { return waiting.load() == kOthers; }));
  std::atomic<int> answer{-1};
  threads.emplace_back([&] {
    auto scope = scopeOf(1);
    answer.store(scope->mustSearch("f.txt") ? 1 : 0);
  });
  ASSERT_TRUE(swarmtest::waitUntil([&] { return waiting.load() == kOthers + 1; }));
  held[1].pop_back();  // one connection of the second shard back
  EXPECT_TRUE(swarmtest::waitUntil([&] { return answer.load() >= 0; }));
  EXPECT_EQ(answer.load(), 0) << "the waiter of the second shard was not woken";
  held[0].clear();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(othersRuledOut.load(), kOthers);
  held[1].clear();
  for (int fd : fds) ::close(fd);
}

namespace {

// The store commands on stores of trees other than the fixture's, each made below
// `trees` with one file, f.txt, recorded as a finished search would leave it.
class StoreCommandTest : public IndexTest {
 protected:
  StoreCommandTest() {
    char real[PATH_MAX];
    EXPECT_NE(::realpath(folder.path().c_str(), real), nullptr);
    trees = std::string(real) + "/trees";
    EXPECT_EQ(::mkdir(trees.c_str(), 0755), 0);
  }

  std::string storeFolder() const { return folder.path() + "/store"; }

  // Makes the directory `root` (when missing) and its store.
  void storeFor(const std::string& root) {
    ::mkdir(root.c_str(), 0755);
    swarmtest::writeFile(root + "/f.txt", "alpha\n");
    std::string why;
    const swarmindex::Settings settings{root, "unused", storeFolder(),
                                        [] { return realNow() + 3600'000'000'000LL; }};
    auto index = Index::open(settings, why);
    ASSERT_TRUE(index) << why;
    {
      auto session = index->recorder()->session();
      ASSERT_TRUE(readWhole(*session, root + "/f.txt"));
    }
    ASSERT_EQ(index->finish(), "");
    ASSERT_EQ(index->recordedCount(), 1u) << "nothing recorded: the case shows nothing";
  }

  static void removeTree(const std::string& root) {
    ASSERT_EQ(::unlink((root + "/f.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(root.c_str()), 0);
  }

  std::string described() {
    std::ostringstream info;
    std::string why;
    EXPECT_TRUE(swarmindex::describeStores(storeFolder(), info, why)) << why;
    return info.str();
  }

  // The line of `out` that begins with `head`; empty when none does.
  static std::string lineOf(const std::string& out, const std::string& head) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(head, 0) == 0) return line;
    return {};
  }

  std::string trees;  // resolved
};

// A store is marked when the tree it describes is no longer at its root: removed,
// put in place by a file, or moved away with another directory made in its place.
TEST_F(StoreCommandTest, InfoMarksStoresWhoseRootIsGone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& root) { removeTree(root); }},
      {"a file in its place",
       [](const std::string& root) {
         removeTree(root);
         swarmtest::writeFile(root, "x");
       }},
      {"another directory in its place",
       [](const std::string& root) {
         ASSERT_EQ(::rename(root.c_str(), (root + "-moved").c_str()), 0);
         ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
       }},
  };
  const std::string kept = trees + "/kept";
  storeFor(kept);
  for (size_t i = 0; i < cases.size(); ++i) {
    storeFor(trees + "/" + std::to_string(i));
    cases[i].change(trees + "/" + std::to_string(i));
  }
  const std::string out = described();
  const std::string keptLine = lineOf(out, kept + ": 1 files, ");
  ASSERT_NE(keptLine, "") << out;
  EXPECT_NE(swarmtest::lastUseIn(keptLine.substr(keptLine.find(", store ") + 8) + "\n"), -1)
      << keptLine;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string line = lineOf(out, trees + "/" + std::to_string(i) + ": 1 files, ");
    ASSERT_NE(line, "") << out;
    const std::string mark = " UTC, root gone";
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), mark.size())), mark) << line;
  }
}

// A first run that ended before the index finished (the process died): its store is
// named by its root, and says that no run has finished.
TEST_F(StoreCommandTest, InfoShowsAFirstRunThatDidNotFinish) {
  const std::string root = trees + "/cut";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  swarmtest::writeFile(root + "/f.txt", "alpha\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string why;
    auto index = Index::open({root, "unused", storeFolder(), {}}, why);
    std::_Exit(index ? 0 : 1);  // neither finished nor destroyed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = described();
  const std::string head = root + ": 0 files, 0 bytes covered, store ";
  const std::string tail = " bytes, first run not finished\n";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  ASSERT_GE(out.size(), head.size() + tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // And it is found by its root.
  std::string why;
  EXPECT_TRUE(swarmindex::dropStore(root, storeFolder(), why)) << why;
  EXPECT_EQ(described(), "");
}

// A root's control bytes and backslashes are written escaped: a name with a newline
// cannot forge a second line.
TEST_F(StoreCommandTest, InfoEscapesControlBytesInRoots) {
  const std::string root = trees + "/one\nforged: 9 files\\\x7f\x01";
  storeFor(root);
  const std::string out = described();
  EXPECT_EQ(out.rfind(trees + "/one\\x0aforged: 9 files\\\\\\x7f\\x01: 1 files, ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// The store of a tree that is gone is dropped by its path, however it is written:
// made absolute against the working directory and cut to its plain form by its text.
TEST_F(StoreCommandTest, DropFindsTheStoreOfATreeThatIsGone) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(trees.c_str()), 0);
  struct Case {
    const char* name;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"absolute", trees + "/gone"},
      {"with a trailing slash", trees + "/gone/"},
      {"relative", "gone"},
      {"with dot and dot-dot", "./missing/../gone/."},
      {"with doubled slashes", "..//trees//gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeFor(trees + "/gone");
    removeTree(trees + "/gone");
    std::string why;
    EXPECT_TRUE(swarmindex::dropStore(c.written, storeFolder(), why)) << why;
    EXPECT_EQ(described(), "");
  }
  std::string why;
  EXPECT_FALSE(swarmindex::dropStore("never", storeFolder(), why));
  EXPECT_EQ(why, "no index store for " + trees + "/never");
  ASSERT_EQ(::chdir(cwd), 0);
}

// Every store recorded for the root goes: the one of a tree moved away and the one of
// the tree made in its place.
TEST_F(StoreCommandTest, DropRemovesEveryStoreOfTheRoot) {
  const std::string root = trees + "/twice";
  storeFor(root);
  ASSERT_EQ(::rename(root.c_str(), (trees + "/moved").c_str()), 0);
  storeFor(root);
  storeFor(trees + "/other");
  const std::string before = described();
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;
  std::string why;
  ASSERT_TRUE(swarmindex::dropStore(root, storeFolder(), why)) << why;
  const std::string after = described();
  EXPECT_EQ(after.rfind(trees + "/other: ", 0), 0u) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
}

// The files the filter ruled out are counted: with the ones the walk passed on, they
// are what a plain search finds.
TEST_F(IndexTest, CountsTheFilesItRuledOut) {
  record({"a.txt", "b.txt", "sub/c.txt"});
  size_t plain = 0;
  search({"*.txt"}, "alpha", nullptr, &plain);
  auto index = openIndex("alpha");
  size_t passed = 0;
  EXPECT_EQ(search({"*.txt"}, "alpha", index.get(), &passed),
            std::vector<std::string>{path("a.txt")});
  EXPECT_EQ(index->ruledOutCount(), 2u);  // b.txt and sub/c.txt
  EXPECT_EQ(passed + index->ruledOutCount(), plain);
}

// A signal that interrupts a stamp (its fstatat failing with EINTR) costs the index
// nothing: the files are recorded all the same, and ruled out the next time. Every
// other look-up of the process is interrupted once here, the walk's and the
// searchers' too.
TEST_F(IndexTest, StampsInterruptedBySignalsStillRecordAndRuleOut) {
  static std::atomic<unsigned> calls{0};
  calls = 0;
  FileSystem::posix::setFstatatForTesting(
      [](int dirFd, const char* name, struct stat* st, int flags) {
        if (calls.fetch_add(1) % 2 == 0) {
          errno = EINTR;
          return -1;
        }
        return ::fstatat(dirFd, name, st, flags);
      });
  struct Restore {
    ~Restore() { FileSystem::posix::setFstatatForTesting(nullptr); }
  } restore;
  record({"a.txt", "b.txt", "sub/c.txt", "sub/d.log"});
  auto index = openIndex("alpha");
  size_t queued = 0;
  EXPECT_EQ(search({"*.txt", "*.log"}, "alpha", index.get(), &queued),
            (std::vector<std::string>{path("a.txt"), path("sub/d.log")}));
  EXPECT_EQ(index->ruledOutCount(), 2u);  // b.txt and sub/c.txt
  EXPECT_EQ(queued, 2u);
  EXPECT_GT(calls.load(), 0u);
}

// Several texts or expressions: a recorded file is ruled out only when its filter
// proves it cannot hold what is asked (one of the texts, every one with allTexts, a
// match of an expression); a query that requires nothing, or more texts than the
// index serves, gives no filter and still records.
TEST_F(IndexTest, SeveralTextsAndExpressionsRuleOutOnlyWhatCannotMatch) {
  record({"a.txt", "b.txt", "sub/c.txt", "sub/d.log"});
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    bool regex, allTexts;
    // Whether a.txt, b.txt, sub/c.txt, sub/d.log are searched; empty: no filter.
    std::vector<bool> searched;
  };
  const std::vector<std::string> many(257, "alpha");
  const Case cases[] = {
      {"any of two", {"alpha", "theta"}, false, false, {true, false, true, true}},
      {"all of two", {"alpha", "gamma"}, false, true, {true, false, false, false}},
      {"all of two, folded", {"ALPHA", "log"}, false, true, {false, false, false, true}},
      {"any with a short one", {"alpha", "ep"}, false, false, {}},
      {"all with a short one", {"alpha", "ep"}, false, true, {true, false, false, true}},
      {"any with an empty one", {"zzzz", ""}, false, false, {}},
      {"any with one across lines", {"beta\ngamma", "zeta"}, false, false,
       {false, false, true, false}},
      {"an expression", {"del(ta|phi)"}, true, false, {false, true, false, false}},
      {"expressions, all", {"al.ha", "ga[m]+a"}, true, true, {true, false, false, false}},
      {"an expression that requires nothing", {"a.c"}, true, false, {}},
      {"an expression it cannot read", {"(?i)zzzz"}, true, false, {}},
      {"more texts than the index serves", many, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    swarmindex::Settings s = settings("unused");
    s.texts = c.texts;
    s.regex = c.regex;
    s.allTexts = c.allTexts;
    auto index = openIndex(s);
    ASSERT_TRUE(index);
    IFileFilter* filter = index->filter();
    if (c.searched.empty()) {
      EXPECT_EQ(filter, nullptr);
      // It still records what its searchers read whole.
      tree.write("new.txt", "fresh\n");
      EXPECT_TRUE(startsRecording(*index, "new.txt"));
      ::unlink(path("new.txt").c_str());
      continue;
    }
    ASSERT_NE(filter, nullptr);
    const char* files[] = {"a.txt", "b.txt", "sub/c.txt", "sub/d.log"};
    for (size_t i = 0; i < 4; ++i) {
      const std::string rel = files[i];
      const size_t slash = rel.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : "/" + rel.substr(0, slash);
      const int fd = ::open((root + dir).c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      auto scope = filter->enter(root + dir + "/", fd);
      ASSERT_TRUE(scope);
      EXPECT_EQ(scope->mustSearch(rel.substr(slash + 1)), c.searched[i]) << rel;
      scope.reset();
      ::close(fd);
    }
  }
}

}  // namespace
