#include "index/Index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "conveyor/Conveyor.h"
#include "seekerswarm/SeekerSwarm.h"
#include "tests/support/ScratchDir.h"

namespace {

using swarmindex::Index;
using swarmtest::ScratchDir;

std::int64_t realNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A tree, a folder for its store, and searches of it through the whole pipeline. The
// index's clock runs an hour ahead, so that every file written by the test counts as
// old enough to be trusted.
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
    return {tree.path(), text, folder.path() + "/store", [] { return realNow() + 3600'000'000'000LL; }};
  }

  std::unique_ptr<Index> openIndex(const std::string& text) {
    std::string why;
    auto index = Index::open(settings(text), why);
    EXPECT_TRUE(index) << why;
    return index;
  }

  // The matching paths of a search, sorted; the files the walk handed out go to
  // `queued`.
  std::vector<std::string> search(const std::vector<std::string>& patterns,
                                  const std::string& text, Index* index,
                                  size_t* queued = nullptr, int threads = 3,
                                  const std::string& root = "") {
    Conveyor conveyor;
    conveyor.initialize(std::string(root.empty() ? tree.path() : root),
                        std::vector<std::string>(patterns), true,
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

  std::string path(const std::string& rel) const { return tree.path() + "/" + rel; }

  ScratchDir tree{"index-tree"};
  ScratchDir folder{"index-folder"};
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
  { auto index = openIndex("delta"); search({"*.txt"}, "delta", index.get()); }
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

// A store of the format before this one is emptied once when opened, then used.
TEST_F(IndexTest, StoreOfAnOlderFormatIsEmptiedOnce) {
  { auto index = openIndex("alpha"); search({"*.txt"}, "alpha", index.get()); }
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

// A store overwritten with garbage or cut short is never trusted: no index and one
// line, or an index that rules out nothing; then a fresh store the time after.
TEST_F(IndexTest, DamagedStoreIsDroppedAndRebuilt) {
  { auto index = openIndex("alpha"); search({"*.txt", "*.log"}, "alpha", index.get()); }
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

}  // namespace
