#include "sifter/Sifter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystem/FileSystem.h"
#include "tests/support/Fakes.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TmpfsMount.h"
#include "tests/support/Unprivileged.h"

namespace {

using swarmtest::ScratchDir;
using swarmtest::writeFile;

std::vector<std::string> walk(std::string start, std::vector<std::string> patterns, bool recursive,
                              Sifter::SearchType type) {
  FileVectorRepo repo;
  Sifter sifter(start, patterns, recursive, &repo, type);
  sifter.startBuild();
  return repo.repoRef();
}

std::vector<std::string> prefixed(const std::string& prefix, const std::vector<std::string>& rels) {
  std::vector<std::string> out;
  for (const std::string& r : rels) out.push_back(prefix + r);
  return out;
}

// The tree of the worked example, with files that the pattern does not match:
//   root/a.h root/a.txt root/sub1/b.h root/sub1/deep/c.h root/sub1/deep/notes.txt
//   root/sub2/d.h
// Listing order is the file system's, so the expected orders are built from the
// order in which the directory lists sub1 and sub2.
class WorkedExample : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    for (const char* rel :
         {"a.h", "a.txt", "sub1/b.h", "sub1/deep/c.h", "sub1/deep/notes.txt", "sub2/d.h"})
      writeFile(root_ + "/" + rel, "x");
    subdirOrder_ = FileSystem::Directory::getDirectories(root_);
    std::sort(subdirOrder_.begin(), subdirOrder_.end());
    ASSERT_EQ(subdirOrder_, (std::vector<std::string>{"sub1", "sub2"}));
    subdirOrder_ = FileSystem::Directory::getDirectories(root_);
  }

  // The start directory's own part, then each subdirectory's block in listing order
  // (pre-order) or the blocks first and the own part last (post-order).
  std::vector<std::string> expected(Sifter::SearchType type, const std::string& prefix) const {
    const std::map<std::string, std::vector<std::string>> pre = {
        {"sub1", {"sub1/b.h", "sub1/deep/c.h"}}, {"sub2", {"sub2/d.h"}}};
    const std::map<std::string, std::vector<std::string>> post = {
        {"sub1", {"sub1/deep/c.h", "sub1/b.h"}}, {"sub2", {"sub2/d.h"}}};
    std::vector<std::string> rels;
    if (type == Sifter::bfs) rels.push_back("a.h");
    for (const std::string& sub : subdirOrder_) {
      const auto& block = (type == Sifter::bfs ? pre : post).at(sub);
      rels.insert(rels.end(), block.begin(), block.end());
    }
    if (type == Sifter::dfs) rels.push_back("a.h");
    return prefixed(prefix, rels);
  }

  ScratchDir tmp_;
  std::string root_;
  std::vector<std::string> subdirOrder_;
};

TEST_F(WorkedExample, BothOrdersWithAndWithoutRecursion) {
  struct Case {
    const char* name;
    Sifter::SearchType type;
    bool recursive;
  };
  for (const Case& c :
       {Case{"bfs recursive", Sifter::bfs, true}, Case{"dfs recursive", Sifter::dfs, true},
        Case{"bfs flat", Sifter::bfs, false}, Case{"dfs flat", Sifter::dfs, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want =
        c.recursive ? expected(c.type, root_ + "/") : std::vector<std::string>{root_ + "/a.h"};
    EXPECT_EQ(walk(root_, {"*.h"}, c.recursive, c.type), want);
  }
}

// dir and dir/ save the same strings; any other trailing text stays as written.
TEST_F(WorkedExample, StartPathIsUsedAsWrittenWithOneSeparatorAdded) {
  struct Case {
    const char* name;
    std::string start;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no separator", root_, root_ + "/"},
      {"one separator", root_ + "/", root_ + "/"},
      {"two separators", root_ + "//", root_ + "//"},
      {"dot component", root_ + "/.", root_ + "/./"},
  };
  for (const Case& c : cases) {
    for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs}) {
      SCOPED_TRACE(std::string(c.name) + (type == Sifter::bfs ? " bfs" : " dfs"));
      EXPECT_EQ(walk(c.start, {"*.h"}, true, type), expected(type, c.prefix));
    }
  }
}

TEST_F(WorkedExample, WalksThatSaveNothing) {
  struct Case {
    const char* name;
    std::string start;
    std::vector<std::string> patterns;
    Sifter::SearchType type;
  };
  const std::vector<Case> cases = {
      {"empty pattern list, bfs", root_, {}, Sifter::bfs},
      {"empty pattern list, dfs", root_, {}, Sifter::dfs},
      {"missing start directory", root_ + "/absent", {"*.*"}, Sifter::bfs},
      {"missing start directory, dfs", root_ + "/absent", {"*.*"}, Sifter::dfs},
      {"start is a regular file", root_ + "/a.h", {"*.*"}, Sifter::bfs},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    FileVectorRepo errors;
    FileVectorRepo repo;
    Sifter sifter(c.start, c.patterns, true, &repo, c.type);
    sifter.setErrorOut(&errors).startBuild();
    EXPECT_TRUE(repo.repoRef().empty());
    EXPECT_TRUE(errors.repoRef().empty());
  }
}

// A walk order that is neither bfs nor dfs makes startBuild do nothing.
// SearchType has int as its underlying type, so any int is a value of it.
TEST_F(WorkedExample, UnknownWalkOrderDoesNothing) {
  FileVectorRepo repo;
  std::vector<std::string> patterns = {"*.*"};
  Sifter sifter(root_, patterns, true, &repo, static_cast<Sifter::SearchType>(7));
  sifter.startBuild();
  EXPECT_TRUE(repo.repoRef().empty());
}

TEST(SifterTest, FileMatchingTwoPatternsIsSavedOncePerPatternInPatternOrder) {
  ScratchDir tmp;
  for (const char* rel : {"x.h", "y.txt", "z.H", "sub/w.h", "sub/v.c"}) tmp.write(rel, "x");
  const std::string dir = tmp.path() + "/";
  // Within a directory: every *.h match, then every *.* match, each in listing order.
  auto group = [](const std::string& d, const std::string& pattern) {
    return prefixed(d, FileSystem::Directory::getFiles(d, pattern));
  };
  std::vector<std::string> top = group(dir, "*.h");
  ASSERT_EQ(top.size(), 2u);  // x.h and z.H: extensions compare without case
  std::vector<std::string> all = group(dir, "*.*");
  top.insert(top.end(), all.begin(), all.end());
  std::vector<std::string> sub = group(dir + "sub/", "*.h");
  all = group(dir + "sub/", "*.*");
  sub.insert(sub.end(), all.begin(), all.end());

  std::vector<std::string> bfs = top;
  bfs.insert(bfs.end(), sub.begin(), sub.end());
  EXPECT_EQ(walk(tmp.path(), {"*.h", "*.*"}, true, Sifter::bfs), bfs);
  std::vector<std::string> dfs = sub;
  dfs.insert(dfs.end(), top.begin(), top.end());
  EXPECT_EQ(walk(tmp.path(), {"*.h", "*.*"}, true, Sifter::dfs), dfs);
  EXPECT_EQ(std::count(bfs.begin(), bfs.end(), dir + "x.h"), 2);
  EXPECT_EQ(std::count(bfs.begin(), bfs.end(), dir + "y.txt"), 1);
}

TEST(SifterTest, HiddenDirectoriesAreWalked) {
  ScratchDir tmp;
  tmp.write(".hidden/e.h", "x");
  tmp.write(".hidden/.deeper/f.h", "x");
  const std::string h = tmp.path() + "/.hidden/";
  EXPECT_EQ(walk(tmp.path(), {"*.h"}, true, Sifter::bfs),
            (std::vector<std::string>{h + "e.h", h + ".deeper/f.h"}));
  EXPECT_EQ(walk(tmp.path(), {"*.h"}, true, Sifter::dfs),
            (std::vector<std::string>{h + ".deeper/f.h", h + "e.h"}));
}

// Deeper than the walk keeps directories open for: the lower levels are reached by
// their whole path, with the same results and order.
TEST(SifterTest, VeryDeepChainKeepsBothOrders) {
  constexpr int kLevels = 150;
  ScratchDir tmp;
  std::vector<std::string> pre;
  std::string rel;
  for (int i = 0; i < kLevels; ++i) {
    tmp.write(rel + "f" + std::to_string(i) + ".h", "x");
    pre.push_back(tmp.path() + "/" + rel + "f" + std::to_string(i) + ".h");
    rel += "d/";
  }
  EXPECT_EQ(walk(tmp.path(), {"*.h"}, true, Sifter::bfs), pre);
  std::vector<std::string> post(pre.rbegin(), pre.rend());
  EXPECT_EQ(walk(tmp.path(), {"*.h"}, true, Sifter::dfs), post);
}

TEST(SifterTest, ExceptionFromTheSinkEndsTheWalkAndPropagates) {
  ScratchDir tmp;
  for (int i = 0; i < 30; ++i)
    tmp.write("s" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".h", "x");
  for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs}) {
    SCOPED_TRACE(type == Sifter::bfs ? "bfs" : "dfs");
    swarmtest::FaultySink sink(swarmtest::FaultySink::atSave(4),
                               swarmtest::FaultySink::What::standard, "sink full");
    Sifter sifter(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true, &sink, type);
    EXPECT_THROW(sifter.startBuild(), std::runtime_error);
    EXPECT_EQ(sink.saves(), 4) << "the walk went on after the sink threw";
  }
}

// An unreadable directory lists as empty: its files and everything below it are left
// out; the rest of the walk goes on.
TEST(SifterTest, UnreadableDirectoryIsSkipped) {
  ScratchDir tmp;
  tmp.write("open/a.h", "x");
  tmp.write("locked/b.h", "x");
  tmp.write("locked/below/c.h", "x");
  ::chmod((tmp.path() + "/locked").c_str(), 0);
  const std::string want = tmp.path() + "/open/a.h";
  swarmtest::ChildOutcome run = swarmtest::runAsNobody([&](std::string&) {
    for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs})
      if (walk(tmp.path(), {"*.h"}, true, type) != std::vector<std::string>{want}) return 1;
    return 0;
  });
  ::chmod((tmp.path() + "/locked").c_str(), 0755);
  if (!run.ran()) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.exitCode, 0) << "a walk as uid 65534 saved more or less than " << want << " "
                             << run.failure;
}

TEST(SifterTest, FactoriesSettersAndRepeatedRuns) {
  ScratchDir tmp;
  tmp.write("one.h", "x");
  tmp.write("sub/two.h", "x");
  std::unique_ptr<Sifter> sifter(createSifter());
  std::unique_ptr<ISave> sink(createFileVectorRepo());  // deleted through the interface
  auto* repo = static_cast<FileVectorRepo*>(sink.get());
  EXPECT_TRUE(repo->repoRef().empty());

  std::string path = tmp.path();
  std::vector<std::string> patterns = {"*.h"};
  sifter->setPath(path);
  sifter->setPatterns(patterns);
  sifter->setRecursive(false);
  sifter->setType(Sifter::dfs);
  sifter->setSave(repo);
  path.clear();  // the finder holds its own copies
  patterns.clear();
  sifter->startBuild();
  EXPECT_EQ(repo->repoRef(), (std::vector<std::string>{tmp.path() + "/one.h"}));

  // A second run saves everything again, with the settings as they are now.
  sifter->setRecursive(true);
  sifter->startBuild();
  EXPECT_EQ(repo->repoRef(),
            (std::vector<std::string>{tmp.path() + "/one.h", tmp.path() + "/sub/two.h",
                                      tmp.path() + "/one.h"}));

  // repoMove only offers the list; the caller's move empties it.
  std::vector<std::string>&& offered = repo->repoMove();
  EXPECT_EQ(offered.size(), 3u);
  EXPECT_EQ(repo->repoRef().size(), 3u);
  std::vector<std::string> taken = repo->repoMove();
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_TRUE(repo->repoRef().empty());
}

// Both constructor forms copy the path and the patterns: the caller's objects are
// left as they were (the rvalue form too), and changing them later changes nothing.
TEST(SifterTest, ConstructorsCopyAndLeaveTheCallersObjects) {
  ScratchDir tmp;
  const std::string file = tmp.write("one.h", "x");
  for (bool rvalue : {false, true}) {
    SCOPED_TRACE(rvalue ? "rvalue form" : "lvalue form");
    std::string path = tmp.path();
    std::vector<std::string> patterns = {"*.h"};
    FileVectorRepo repo;
    std::unique_ptr<Sifter> sifter =
        rvalue ? std::make_unique<Sifter>(std::move(path), std::move(patterns), false, &repo,
                                          Sifter::bfs)
               : std::make_unique<Sifter>(path, patterns, false, &repo, Sifter::bfs);
    EXPECT_EQ(path, tmp.path());
    EXPECT_EQ(patterns, std::vector<std::string>{"*.h"});
    path = "/nonexistent";
    patterns.clear();
    sifter->startBuild();
    EXPECT_EQ(repo.repoRef(), std::vector<std::string>{file});
  }
}

TEST(SifterTest, RvalueConstructorAndPublicWalksFromAGivenDirectory) {
  ScratchDir tmp;
  tmp.write("sub/k.h", "x");
  tmp.write("sub/in/m.h", "x");
  FileVectorRepo repo;
  Sifter sifter(std::string("/nonexistent"), std::vector<std::string>{"*.h"}, true, &repo,
                Sifter::bfs);
  sifter.BfsSearch(tmp.path() + "/sub");
  sifter.DfsSearch(tmp.path() + "/sub/");
  const std::string s = tmp.path() + "/sub/";
  EXPECT_EQ(repo.repoRef(),
            (std::vector<std::string>{s + "k.h", s + "in/m.h", s + "in/m.h", s + "k.h"}));
}

// One file system: with the setting on, a subdirectory on another file system (a
// tmpfs mounted inside the tree) is neither listed nor entered, in both orders, and
// the walk goes on with the directories after it; off, it is walked like any other.
// A walk that starts on the mount stays inside it.
class OneFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root/";
    for (const char* rel : {"a.txt", "sub/b.txt", "zz/e.txt"}) writeFile(root_ + rel, "x");
    ASSERT_EQ(::mkdir((root_ + "mnt").c_str(), 0755), 0);
    writeFile(root_ + "mnt-file.txt", "x");
    mount_ = std::make_unique<swarmtest::TmpfsMount>(root_ + "mnt");
    if (!mount_->mounted()) GTEST_SKIP() << mount_->skipReason();
    for (const char* rel : {"mnt/c.txt", "mnt/deep/d.txt"}) writeFile(root_ + rel, "x");
  }
  void TearDown() override { mount_.reset(); }

  std::vector<std::string> walkWith(const std::string& start, Sifter::SearchType type,
                                    bool oneFileSystem) const {
    FileVectorRepo repo;
    Sifter sifter(std::string(start), std::vector<std::string>{"*.txt"}, true, &repo, type);
    sifter.setOneFileSystem(oneFileSystem);
    sifter.startBuild();
    return repo.repoRef();
  }

  ScratchDir tmp_;
  std::string root_;
  std::unique_ptr<swarmtest::TmpfsMount> mount_;  // unmounted before tmp_ goes
};

TEST_F(OneFileSystem, WalkDoesNotEnterAnotherFileSystem) {
  for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs}) {
    SCOPED_TRACE(type == Sifter::bfs ? "bfs" : "dfs");
    const std::vector<std::string> everything = walkWith(root_, type, false);
    ASSERT_EQ(everything.size(), 6u);
    std::vector<std::string> expected;
    for (const std::string& p : everything)
      if (p.rfind(root_ + "mnt/", 0) != 0) expected.push_back(p);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(walkWith(root_, type, true), expected);

    std::vector<std::string> inside = walkWith(root_ + "mnt", type, true);
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, prefixed(root_ + "mnt/", {"c.txt", "deep/d.txt"}));
  }
}

}  // namespace

namespace {

// Rules out the names that begin with "skip", and remembers what it was asked: each
// directory once with an open descriptor of it, each matching name once however many
// patterns match it.
class SkipFilter final : public IFileFilter {
 public:
  class Scope final : public Directory {
   public:
    Scope(SkipFilter& f, std::string dir) : f_(f), dir_(std::move(dir)) {}
    bool mustSearch(std::string_view name) override {
      std::lock_guard<std::mutex> lock(f_.mtx);
      f_.asked.push_back(dir_ + std::string(name));
      return name.rfind("skip", 0) != 0;
    }

   private:
    SkipFilter& f_;
    std::string dir_;
  };
  std::unique_ptr<Directory> enter(const std::string& dirPath, int dirFd) override {
    struct stat st {};
    std::lock_guard<std::mutex> lock(mtx);
    entered.push_back(dirPath);
    descriptorsOpen = descriptorsOpen && ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode);
    // The start directory's files go unfiltered: a filter may know nothing of one.
    if (entered.size() == 1) return nullptr;
    return std::make_unique<Scope>(*this, dirPath);
  }

  std::mutex mtx;
  std::vector<std::string> entered, asked;
  bool descriptorsOpen = true;
};

}  // namespace

TEST(SifterTest, FileFilterRulesOutFilesBeforeTheyAreSaved) {
  ScratchDir tmp;
  for (const char* rel : {"skip0.h", "a.h", "sub/skip1.h", "sub/b.h", "sub/c.txt"})
    tmp.write(rel, "x");
  const std::string dir = tmp.path() + "/";
  SkipFilter filter;
  FileVectorRepo repo;
  Sifter sifter(std::string(tmp.path()), std::vector<std::string>{"*.h", "*.*"}, true, &repo,
                Sifter::bfs);
  sifter.setFileFilter(&filter);
  sifter.startBuild();
  std::vector<std::string> saved = repo.repoRef();
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved,
            (std::vector<std::string>{dir + "a.h", dir + "a.h", dir + "skip0.h", dir + "skip0.h",
                                      dir + "sub/b.h", dir + "sub/b.h", dir + "sub/c.txt"}));
  EXPECT_EQ(filter.entered, (std::vector<std::string>{dir, dir + "sub/"}));
  EXPECT_TRUE(filter.descriptorsOpen);
  std::sort(filter.asked.begin(), filter.asked.end());
  EXPECT_EQ(filter.asked,
            (std::vector<std::string>{dir + "sub/b.h", dir + "sub/c.txt", dir + "sub/skip1.h"}));
}

// The directory set to be skipped, known by device and inode, is neither listed nor
// descended into, in either order; its siblings are walked as ever.
TEST(SifterTest, SkippedDirectoryIsNeitherListedNorDescended) {
  ScratchDir tmp;
  for (const char* rel : {"a.h", "skip/b.h", "skip/deep/c.h", "keep/d.h"}) tmp.write(rel, "x");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("skip").c_str(), &st), 0);
  for (Sifter::SearchType type : {Sifter::bfs, Sifter::dfs}) {
    FileVectorRepo repo;
    Sifter sifter(std::string(tmp.path()), std::vector<std::string>{"*.h"}, true, &repo, type);
    sifter.setSkippedDirectory(st.st_dev, st.st_ino);
    sifter.startBuild();
    std::vector<std::string> saved = repo.repoRef();
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{tmp.file("a.h"), tmp.file("keep/d.h")})) << type;
  }
}
