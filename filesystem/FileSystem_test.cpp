/*
 * Checks wildcard matching, path splitting and joining, directory listings and directory changes
 * against expected results, mostly as tables of cases walked by a loop. Path and pattern cases are
 * pure string work, while the directory cases build a scratch tree and confirm the outcome through
 * stat or std::filesystem rather than through the layer itself. The working directory and the
 * umask belong to the whole process, so the tests that change them put them back before they end.
 * File and FileInfo are used just in the last test, which runs the operations on several threads
 * at once.
 */
#include "filesystem/FileSystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/LayerFixtures.h"
#include "tests/support/ScratchDir.h"

namespace {

using FileSystem::Block;
using FileSystem::Directory;
using FileSystem::DirectoryListing;
using FileSystem::File;
using FileSystem::FileInfo;
using FileSystem::Path;
using fstest::canOpen;
using fstest::kStillReachable;
using fstest::ListingFixture;
using fstest::pathExists;
using fstest::runUnprivileged;
using fstest::UnprivilegedRun;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using swarmtest::readFile;
using swarmtest::ScratchDir;

// Changes the working directory while alive and goes back afterwards.
class ScopedWorkingDirectory {
 public:
  // The old directory is recorded in the initializer list, before the body changes anything. If
  // the change throws, the object never comes to exist and its destructor does not run, which is
  // right because the working directory has not moved.
  explicit ScopedWorkingDirectory(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  // Uses the error_code overload because an exception leaving a destructor would end the program.
  // A failed return to the old directory therefore goes unreported.
  ~ScopedWorkingDirectory() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  // Each object stands for one change to undo. A copy would go back a second time, possibly after
  // another scope had moved the process elsewhere.
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  // current_path() gives an absolute path, so going back works from wherever the test has moved
  // to, including after a relative change such as "..".
  std::filesystem::path old_;
};

// ---------------------------------------------------------------------------
// Wildcard matching

TEST(MatchTest, DecidesByTheThreeShapesOrLiterally) {
  struct Case {
    const char* input;
    const char* pattern;
    bool expected;
    // Names the rule the row pins down; it is used only in the failure message.
    const char* rule;
  };
  // A pattern holding both "*." and ".*" gets two chances. With "foo.*.c", bar.c passes because
  // the extensions are both c; foo.h fails on h against c but passes because both names before the
  // first dot are foo; bar.h fails both. A pattern holding neither sequence is compared as a
  // whole, so "*" and "*test.txt" match only themselves.
  const Case cases[] = {
      {"main.txt", "*.txt", true, "extension"},
      {"Main.TXT", "*.txt", true, "extension, case ignored"},
      {"main.txt", "*.TXT", true, "extension, case ignored in the pattern"},
      {"main.h", "*.txt", false, "other extension"},
      {"archive.tar.gz", "*.tar.gz", true, "extension gz on both sides"},
      {"x.gz", "*.tar.gz", true, "only the last extension of the pattern"},
      {"other.txt", "test*.txt", true, "text before the last dot is ignored"},
      {".txt", "*.txt", true, "a leading dot starts the extension"},
      {"txt", "*.txt", false, "no dot, no extension"},
      {"Makefile", "*.", true, "both extensions empty"},
      {"notes.txt", "*.", false, "pattern extension empty"},
      {"anything", "*.*", true, "catch-all"},
      {"", "*.*", true, "catch-all on the empty name"},
      {"foo.txt", "foo.*", true, "name foo on both sides"},
      {"foo", "foo.*", true, "name without extension"},
      {"foo.bar.baz", "foo.*", true, "name before the first dot"},
      {"fox.txt", "foo.*", false, "other name"},
      {"Foo.txt", "foo.*", false, "names compare case-sensitively"},
      {".bashrc", ".*", true, "both names empty"},
      {"bar.c", "foo.*.c", true, "both shapes: extension rule first"},
      {"foo.h", "foo.*.c", true, "both shapes: name rule when the extension differs"},
      {"bar.h", "foo.*.c", false, "both shapes: neither rule"},
      {"README", "readme", false, "exact rule is case-sensitive"},
      {"readme", "readme", true, "exact"},
      {"Makefile", "*", false, "* alone is literal"},
      {"*", "*", true, "exact on the star itself"},
      {"main.txt", "*test.txt", false, "neither shape occurs"},
      {"a.c", "*.c*", false, "pattern extension is c*"},
      {"main.txt", "", false, "empty pattern"},
      {"", "", true, "empty matches empty exactly"},
      {"a.c", "?.c", false, "? has no meaning"},
      {"dir\\sub/foo.txt", "foo.*", true, "the name follows the last '/', a backslash before it"},
      {"dir\\sub/foo.txt", "sub.*", false, "the backslash before the last '/' does not count"},
      {"a\\b.c/d", "*.", false, "a dot after the first separator starts an extension"},
      {"v1.", "*.", true, "a name ending in a dot has an empty extension"},
      {"v1.", "v1.*", true, "a name ending in a dot, by the name rule"},
      // A pattern holding "/" is taken apart like a path: its dot before the "/" is
      // a directory's, so its extension and its name are empty.
      {"Makefile", "*.h/", true, "a pattern's dot before its '/': empty extension"},
      {"main.h", "*.h/", false, "a pattern's dot before its '/': no extension h"},
      {".bashrc", "foo.*/", true, "a pattern ending in '/': empty name"},
      {"foo.txt", "foo.*/", false, "a pattern ending in '/': not the name foo"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows every row
    // that fails. The message has to name the input and pattern, since all rows share this line.
    EXPECT_EQ(match(c.input, c.pattern), c.expected)
        << "input '" << c.input << "', pattern '" << c.pattern << "' (" << c.rule << ")";
  }
}

// ---------------------------------------------------------------------------
// Path

TEST(PathTest, GetExt) {
  struct Case {
    const char* fileSpec;
    const char* ext;
  };
  // The extension is the lowercased text after the last dot, provided that dot lies beyond the
  // separator that counts. In "a/b.c\d" the slash is at 1 and the backslash at 5, so 1 counts; the
  // dot at 3 lies beyond it and the result is "c\d". In "a.b/c\d" the slash at 3 counts, the dot
  // at 1 lies before it, and the result is empty.
  const Case cases[] = {
      {"main.txt", "txt"},
      {"FILE.TXT", "txt"},
      {"archive.tar.gz", "gz"},
      {"notes.", ""},
      {"noext", ""},
      {"", ""},
      {".bashrc", "bashrc"},
      {"dir/.hidden", "hidden"},
      {"dir.d/file", ""},
      {"dir.d\\file", ""},
      {"a\\b.C", "c"},
      {"/x.y/z.Q", "q"},
      // A dot after the first-occurring separator kind counts, even when a later
      // backslash follows it: the smaller separator position decides.
      {"a/b.c\\d", "c\\d"},
      {"a.b/c\\d", ""},
      // The same with the backslash first: it is the smaller separator position.
      {"a\\b.c/d", "c/d"},
      {"a.b\\c/d", ""},
      {"x\\y/z.Q", "q"},
      {"v1./file", ""},
      {"dir/v1.", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Path::getExt(c.fileSpec), c.ext) << "fileSpec '" << c.fileSpec << "'";
}

// Unlike getExt, getName keeps the case of its input: "Dir/Main.TXT" gives "Main.TXT".
TEST(PathTest, GetName) {
  struct Case {
    const char* fileSpec;
    bool withExt;
    const char* name;
  };
  // A '/' takes precedence in deciding where the name starts, and a backslash separates only when
  // there is no '/': "a/b\c.txt" gives "b\c.txt", but "a\b\c.txt" gives "c.txt". Without its
  // extension the name ends at the first dot, while getExt starts after the last one, so for
  // "archive.tar.gz" the two give "archive" and "gz", and "tar" is in neither.
  const Case cases[] = {
      {"dir/file.txt", true, "file.txt"},
      {"dir/file.txt", false, "file"},
      {"Dir/Main.TXT", true, "Main.TXT"},
      {"dir/", true, ""},
      {"dir/", false, ""},
      {"a/b", false, "b"},
      {"", false, ""},
      {"", true, ""},
      {"plain.c", true, "plain.c"},
      {"archive.tar.gz", false, "archive"},
      {"x/archive.tar.gz", false, "archive"},
      {".hidden", false, ""},
      {".hidden", true, ".hidden"},
      {"notes", false, "notes"},
      {"a/b\\c.txt", true, "b\\c.txt"},
      {"a\\b\\c.txt", true, "c.txt"},
      {"a\\b\\c.txt", false, "c"},
      {"a\\b/c.txt", true, "c.txt"},
      {"dir/v1.", false, "v1"},
      {"dir/v1.", true, "v1."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path::getName(c.fileSpec, c.withExt), c.name)
        << "fileSpec '" << c.fileSpec << "', withExt " << c.withExt;
  }
  EXPECT_EQ(Path::getName("dir/file.txt"), "file.txt") << "withExt defaults to true";
}

TEST(PathTest, GetPath) {
  struct Case {
    const char* fileSpec;
    const char* path;
  };
  // The result is lowercased and keeps its trailing separator, so a name can be appended directly.
  // A spec without a separator gives "." rather than an empty path. As in getName, a '/' outranks
  // a backslash: "a/B\c" gives "a/".
  const Case cases[] = {
      {"main.txt", "."}, {"", "."},   {"/Home/Src/Main.txt", "/home/src/"},
      {"dir/", "dir/"},  {"/x", "/"}, {"a\\B\\c", "a\\b\\"},
      {"a/B\\c", "a/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path::getPath(c.fileSpec), c.path) << "fileSpec '" << c.fileSpec << "'";
  }
}

TEST(PathTest, FileSpecJoinsWithTheSeparatorThePathUses) {
  struct Case {
    const char* path;
    const char* name;
    const char* joined;
  };
  // A separator is added only when the path does not already end in one, and it is a backslash
  // only when the path has backslashes and no '/': "a\b" becomes "a\b\x", but "a/b\c" becomes
  // "a/b\c/x". An empty path adds nothing, because a leading '/' would turn the relative name "x"
  // into one below the root.
  const Case cases[] = {
      {"dir", "x", "dir/x"},    {"dir/", "x", "dir/x"}, {"a/b", "x", "a/b/x"},
      {"a\\b", "x", "a\\b\\x"}, {"a\\", "x", "a\\x"},   {"a/b\\c", "x", "a/b\\c/x"},
      {"/", "x", "/x"},         {"", "x", "x"},         {"dir", "", "dir/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path::fileSpec(c.path, c.name), c.joined)
        << "path '" << c.path << "', name '" << c.name << "'";
  }
}

TEST(PathTest, CaseChangesAsciiLettersOnly) {
  struct Case {
    // These are std::string rather than const char* so that a row can hold a zero byte; the last
    // row passes its length of 3, without which the text would end after the first letter.
    std::string src;
    std::string lower;
    std::string upper;
  };
  // Bytes from 0x80 up must come through unchanged whatever they encode, so UTF-8 names are not
  // damaged. The row of neighbours catches a range check that is off by one at either end of the
  // alphabet.
  const Case cases[] = {
      {"", "", ""},
      {"MiXeD 09_z", "mixed 09_z", "MIXED 09_Z"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"\xC4\xE4\x80\xFF\xC3\x89", "\xC4\xE4\x80\xFF\xC3\x89", "\xC4\xE4\x80\xFF\xC3\x89"},
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("source '" + c.src + "'");
    EXPECT_EQ(Path::toLower(c.src), c.lower);
    EXPECT_EQ(Path::toUpper(c.src), c.upper);
  }
}

TEST(PathTest, GetFullFileSpecResolvesTheLowercasedDirectory) {
  ScratchDir dir;
  dir.mkdir("sub");
  dir.mkdir("sub/deeper");
  dir.mkdir("v1.");
  // Declared after dir, so it is destroyed first and the process has left the scratch directory
  // before dir goes away. The relative specs below also keep the scratch directory's own path out
  // of the text that gets lowercased.
  ScopedWorkingDirectory cwd(dir.path());
  // Canonical because the expected results are resolved paths: if the scratch directory is reached
  // through a symbolic link, its plain path would not compare equal.
  const std::string here = std::filesystem::canonical(dir.path()).string();

  struct Case {
    const char* fileSpec;
    std::string expected;
  };
  // Only the directory part is resolved; the file name is dropped and need not exist, as with
  // "main.txt". A directory that does not exist gives an empty string, as "missing/x" shows.
  const Case cases[] = {
      {"main.txt", here},
      {"sub/main.txt", here + "/sub"},
      {"SUB/Main.txt", here + "/sub"},
      {"sub/deeper/", here + "/sub/deeper"},
      {"sub/../main.txt", here},
      {"./sub/./x", here + "/sub"},
      {"/x", "/"},
      {"missing/x", ""},
      // A directory whose name ends in a dot keeps it.
      {"v1./main.txt", here + "/v1."},
      {"sub/../v1./", here + "/v1."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path::getFullFileSpec(c.fileSpec), c.expected) << "fileSpec '" << c.fileSpec << "'";
  }
}

// ---------------------------------------------------------------------------
// Directory listings

TEST(DirectoryListingTest, GetFilesListsMatchingRegularFilesOnly) {
  ListingFixture fx;
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  // In "dir\name.h" the backslash is an ordinary character of a single entry name. Both "*.h" and
  // "name.h" therefore find that entry. The link and the pipe are not found even by their exact
  // names, since the entry's type decides before any pattern can select it.
  const Case cases[] = {
      {"*.*", ListingFixture::allFiles()},
      {"*.h", {"a.h", "B.H", "dir\\name.h"}},
      {"a.*", {"a.h", "a.hpp"}},
      {"Makefile", {"Makefile"}},
      // The part after the last backslash of an entry name is what gets matched;
      // the entry comes back whole.
      {"name.h", {"dir\\name.h"}},
      {"link.h", {}},
      {"pipe.h", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "'");
    EXPECT_THAT(Directory::getFiles(fx.path(), c.pattern), UnorderedElementsAreArray(c.expected));
    EXPECT_THAT(Directory::getFiles(fx.path() + "/", c.pattern),
                UnorderedElementsAreArray(c.expected))
        << "with a trailing slash";
  }
}

TEST(DirectoryListingTest, GetDirectoriesListsRealSubdirectoriesWhateverThePattern) {
  ListingFixture fx;
  // The empty pattern and "nothing" would select no file here, so getting the full list for them
  // shows that the argument is ignored.
  for (const char* pattern : {"*.*", "*.h", "", "nothing"}) {
    SCOPED_TRACE(std::string("pattern '") + pattern + "'");
    EXPECT_THAT(Directory::getDirectories(fx.path(), pattern),
                UnorderedElementsAreArray(ListingFixture::allDirectories()));
    EXPECT_THAT(Directory::getDirectories(fx.path() + "/", pattern),
                UnorderedElementsAreArray(ListingFixture::allDirectories()));
  }
  EXPECT_THAT(Directory::getDirectories(fx.path()),
              UnorderedElementsAreArray(ListingFixture::allDirectories()));
}

TEST(DirectoryListingTest, ListGivesBothListsInOnePass) {
  ListingFixture fx;
  // The trailing slash must not change the result, as callers may pass what getPath returns, which
  // ends in a separator.
  for (const std::string& path : {fx.path(), fx.path() + "/"}) {
    SCOPED_TRACE(path);
    DirectoryListing listing = Directory::list(path);
    EXPECT_THAT(listing.files, UnorderedElementsAreArray(ListingFixture::allFiles()));
    EXPECT_THAT(listing.directories, UnorderedElementsAreArray(ListingFixture::allDirectories()));
  }
}

TEST(DirectoryListingTest, WhatCannotBeListedIsEmpty) {
  ScratchDir dir;
  dir.mkdir("empty");
  std::string file = dir.write("file.txt", "x");
  // One truly empty directory stands beside paths that cannot be opened as directories. The caller
  // gets the same empty lists for both and cannot tell them apart from the result.
  for (const std::string& path :
       {dir.file("empty"), dir.file("missing"), file, file + "/", std::string()}) {
    SCOPED_TRACE("path '" + path + "'");
    EXPECT_THAT(Directory::getFiles(path, "*.*"), IsEmpty());
    EXPECT_THAT(Directory::getDirectories(path, "*.*"), IsEmpty());
    DirectoryListing listing = Directory::list(path);
    EXPECT_THAT(listing.files, IsEmpty());
    EXPECT_THAT(listing.directories, IsEmpty());
  }
}

TEST(DirectoryListingTest, UnreadableDirectoryIsEmpty) {
  ScratchDir dir;
  std::string locked = dir.mkdir("locked");
  dir.write("locked/f.txt", "x");
  dir.mkdir("locked/sub");
  // Mode 0 takes away both read and search permission. Root passes such checks regardless, which
  // is why the listing below runs through runUnprivileged.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  UnprivilegedRun run = runUnprivileged([&] {
    // If the directory still opens, an empty listing would prove nothing, so this gets its own
    // code instead of counting as a pass or a failure of the listing calls.
    if (canOpen(locked)) return kStillReachable;
    DirectoryListing listing = Directory::list(locked);
    if (!listing.files.empty() || !listing.directories.empty()) return 1;
    if (!Directory::getFiles(locked, "*.*").empty()) return 2;
    if (!Directory::getDirectories(locked, "*.*").empty()) return 3;
    return 0;
  });
  ::chmod(locked.c_str(), 0755);
  // The mode is restored before this point because GTEST_SKIP returns from the test, and the
  // directory would otherwise stay locked when dir is destroyed.
  if (!run.ran()) GTEST_SKIP() << run.skipReason;
  int code = run.code;
  // An ordinary user who can read mode 000 makes the check meaningless, so the test is skipped.
  // When the test itself runs as root, the same code falls through and fails the expectation
  // below.
  if (code == kStillReachable && ::geteuid() != 0) GTEST_SKIP() << "this user reads mode 000";
  EXPECT_EQ(code, 0) << "1: list, 2: getFiles, 3: getDirectories listed something; "
                     << kStillReachable << ": readable";
}

// ---------------------------------------------------------------------------
// Directory operations

TEST(DirectoryOperationTest, CreateAndRemoveAnswerWithErrno) {
  enum Op { kCreate, kRemove };
  struct Case {
    const char* name;
    Op op;
    const char* path;  // below the fixture directory
    bool expected;
    int expectedErrno;         // checked when the answer is false
    bool directoryAfterwards;  // whether `path` is a directory afterwards
  };
  // Creating a directory that already exists counts as success, but removing a missing one does
  // not, and it reports ENOTDIR rather than ENOENT. ENOENT appears only for a create whose parent
  // is missing, since create makes one level at a time.
  const Case cases[] = {
      {"create a new directory", kCreate, "new", true, 0, true},
      {"create an existing directory", kCreate, "dir", true, 0, true},
      {"create over a regular file", kCreate, "file", false, ENOTDIR, false},
      {"create below a regular file", kCreate, "file/sub", false, ENOTDIR, false},
      {"create with a missing parent", kCreate, "missing/sub", false, ENOENT, false},
      {"remove an empty directory", kRemove, "dir", true, 0, false},
      {"remove a missing path", kRemove, "missing", false, ENOTDIR, false},
      {"remove a regular file", kRemove, "file", false, ENOTDIR, false},
      {"remove a directory with entries", kRemove, "full", false, ENOTEMPTY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a fresh tree, so a row that removes "dir" cannot affect a later one and the
    // rows may be reordered.
    ScratchDir dir;
    dir.mkdir("dir");
    dir.mkdir("full");
    dir.write("full/keep", "x");
    std::string file = dir.write("file", "content");
    std::string path = dir.file(c.path);

    // Cleared first so that a value left by the fixture calls cannot pass for the one the
    // operation should set.
    errno = 0;
    bool answer = c.op == kCreate ? Directory::create(path) : Directory::remove(path);
    // Saved at once, because the expectations and the stat call below may overwrite errno.
    int err = errno;
    EXPECT_EQ(answer, c.expected);
    if (!c.expected) {
      EXPECT_EQ(err, c.expectedErrno) << std::strerror(err);
    }
    struct stat st;
    // A failed stat also counts as not a directory, so a missing path and a regular file both give
    // false.
    bool isDir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    EXPECT_EQ(isDir, c.directoryAfterwards);
    EXPECT_EQ(readFile(file), "content") << "the regular file is untouched";
    EXPECT_TRUE(pathExists(dir.file("full/keep"))) << "nothing is removed recursively";
  }
}

TEST(DirectoryOperationTest, CreatedDirectoryHasMode0777WhateverTheMask) {
  ScratchDir dir;
  std::string path = dir.file("made");
  // With this mask a plain mkdir asking for 0777 would give 0777 & ~027 = 0750, so the test fails
  // if the mask is allowed to apply. The old mask is put back before the first ASSERT, which could
  // leave the test early.
  mode_t old = ::umask(027);
  bool created = Directory::create(path);
  ::umask(old);
  ASSERT_TRUE(created);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps the set-id and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(DirectoryOperationTest, ExistsFollowsLinks) {
  ScratchDir dir;
  std::string file = dir.write("file", "x");
  std::string sub = dir.mkdir("sub");
  // A relative link target is resolved from the directory holding the link, so "file" finds the
  // scratch file whatever the working directory is.
  ASSERT_EQ(::symlink("file", dir.file("good-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {file, true},
      {sub, true},
      {sub + "/", true},
      {dir.file("good-link"), true},
      {dir.file("dangling"), false},
      {dir.file("missing"), false},
      {file + "/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Directory::exists(c.path), c.expected) << c.path;
}

TEST(DirectoryOperationTest, WorkingDirectoryIsSetAndRead) {
  ScratchDir dir;
  std::string sub = dir.mkdir("sub");
  // Changes to the directory the process is already in, so its only effect is the return at the
  // end of the test. It is declared after dir so that the return happens before dir is destroyed.
  ScopedWorkingDirectory restore(std::filesystem::current_path().string());
  ASSERT_TRUE(Directory::setCurrentDirectory(sub));
  // The system reports the working directory with symbolic links resolved, so the expected side is
  // made canonical as well.
  EXPECT_EQ(Directory::getCurrentDirectory(), std::filesystem::canonical(sub).string());
  ASSERT_TRUE(Directory::setCurrentDirectory(".."));
  EXPECT_EQ(Directory::getCurrentDirectory(), std::filesystem::canonical(dir.path()).string());
  errno = 0;
  EXPECT_FALSE(Directory::setCurrentDirectory(dir.file("missing")));
  EXPECT_EQ(errno, ENOENT);
  // A directory whose name ends in a dot keeps it.
  for (const char* name : {"v1.", "a.b.", "..."}) {
    std::string dotted = dir.mkdir(name);
    ASSERT_TRUE(Directory::setCurrentDirectory(dotted));
    EXPECT_EQ(Directory::getCurrentDirectory(), std::filesystem::canonical(dotted).string())
        << name;
  }
  ASSERT_TRUE(Directory::setCurrentDirectory("/"));
  EXPECT_EQ(Directory::getCurrentDirectory(), "/");
}

// ---------------------------------------------------------------------------
// Threads

// Listings, file reads and file information on several threads at once, each
// thread with its own files: the layer shares nothing between calls.
TEST(FileSystemThreadsTest, OperationsRunSideBySide) {
  ListingFixture fx;
  std::string text = fx.file("text.txt");
  {
    // The inner block closes the stream, which puts the text on disk before any worker opens the
    // file.
    std::ofstream out(text);
    out << "alpha\nbeta needle\n";
  }
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 4; ++t) {
    // launch::async forces a real thread; the default policy may put the work off until get() and
    // run the workers one after another. Capturing by reference is sound because fx and text are
    // declared before workers, and the futures' destructors wait for their threads.
    workers.push_back(std::async(std::launch::async, [&] {
      int failures = 0;
      for (int i = 0; i < 25; ++i) {
        DirectoryListing listing = Directory::list(fx.path());
        // The seven files include text.txt, which the test has just written.
        if (listing.directories.size() != 2 || listing.files.size() != 7) ++failures;
        if (Directory::getFiles(fx.path(), "*.h").size() != 3) ++failures;
        File lines(text);
        // The order matters: || evaluates left to right and stops at the first true operand, so no
        // line is read from a file that did not open, and the second getLine runs only after the
        // first gave "alpha".
        if (!lines.open(File::in) || lines.getLine() != "alpha" || lines.getLine() != "beta needle")
          ++failures;
        // The full format is 10 characters of date, a space and 8 of time: 19. Checking the length
        // avoids depending on the clock or the time zone.
        if (FileInfo(text).date().size() != 19) ++failures;
        if (!match("x.TXT", "*.txt")) ++failures;
      }
      return failures;
    }));
  }
  // get() waits for the worker and rethrows an exception that escaped it, so a throwing operation
  // fails the test as well. Each worker can count up to 25 * 5 = 125 failures.
  for (auto& w : workers) EXPECT_EQ(w.get(), 0);
}

}  // namespace
