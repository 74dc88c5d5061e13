/*
 * Checks text lines, binary blocks, copying, removal and file attributes by running them against
 * real files in scratch directories and reading the results back by separate means such as
 * readFile, stat and pread. Many tests walk a table of cases, and SCOPED_TRACE puts the case's
 * name into a failure message. thrownMessage turns an expected exception into a string, so misuse
 * can be compared like a plain value. The umask, the TZ variable, the std::cout buffer and the
 * fstatat hook belong to the whole process, so code here that changes one puts it back before
 * other tests run.
 */
#include "filesystem/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filesystem/internal/Posix.h"
#include "tests/support/Deadline.h"
#include "tests/support/InterruptedStat.h"
#include "tests/support/LayerFixtures.h"
#include "tests/support/ScratchDir.h"

namespace {

using FileSystem::Block;
using FileSystem::File;
using FileSystem::FileInfo;
using fstest::canOpen;
using fstest::kStillReachable;
using fstest::pathExists;
using fstest::runUnprivileged;
using fstest::UnprivilegedRun;
using swarmtest::readFile;
using swarmtest::ScratchDir;

// POSIX umask() has no read-only form: reading the mask means setting one and getting the old one
// back. Between the two calls the process runs with mask 0, so call this where no other thread is
// creating files.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Sends std::cout to a string while alive.
class CoutCapture {
 public:
  // rdbuf(new) installs the new buffer and returns the previous one, so a single call both
  // redirects std::cout and saves what the destructor needs.
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // The destructor body runs before the members are destroyed, so std::cout stops pointing at
  // buffer_ while that buffer still exists.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  // Returns a copy, so the text can be kept after the capture ends, as the FileInfo test for a
  // missing path does.
  std::string text() const { return buffer_.str(); }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and the
  // initialiser of old_ already uses this buffer.
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// Sets the process's time zone while alive and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the same variable.
    if (old != nullptr) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ and an empty TZ mean different things to the C library, so the variable is removed
  // again if it was not there before. The closing tzset() makes the library take up the restored
  // value.
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // nullopt means TZ was not set when the object was made.
  std::optional<std::string> old_;
};

// Sets the access time and the modification time to the same moment, so tests do not depend on
// when the file was written. It throws on failure, because later date checks would otherwise
// compare the wrong times.
void setMtime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanoseconds;
  // utimensat takes the access time in element 0 and the modification time in element 1. The
  // second is the one the tests are after.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat failed on " + path);
}

// The message of the std::runtime_error that `call` throws, or a note that it threw
// nothing or something else.
std::string thrownMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    // The text is copied into the returned string before the exception object goes away. Classes
    // derived from std::runtime_error land here too.
    return e.what();
  } catch (...) {
    // This marker and the one below differ from the messages the tests expect, so a wrong
    // exception or a missing one shows up as a readable mismatch.
    return "<other exception>";
  }
  return "<nothing thrown>";
}

// ---------------------------------------------------------------------------
// File: text lines

TEST(FileLineTest, LinesAndTheEndOfTheData) {
  // 254 characters is the longest line that still comes back whole; the next test shows a longer
  // one being cut at this length.
  const std::string l254(254, 'a');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;  // every getLine result; the file is not good after the last
  };
  // The NUL case passes a length because a plain C string would stop at the NUL: "ab", NUL, "cd",
  // newline, "ef", newline make 9 bytes.
  const Case cases[] = {
      {"final newline gives one more empty line", "alpha\nbeta\n", {"alpha", "beta", ""}},
      {"no final newline", "alpha\nbeta", {"alpha", "beta"}},
      {"empty file", "", {""}},
      {"only a newline", "\n", {"", ""}},
      {"254 characters are one whole line", l254 + "\nz\n", {l254, "z", ""}},
      {"carriage return stays", "abc\r\nd\r\n", {"abc\r", "d\r", ""}},
      {"NUL cuts the line, the rest of it is lost",
       std::string("ab\0cd\nef\n", 9),
       {"ab", "ef", ""}},
      {"non-ASCII bytes pass", "caf\xC3\xA9\n", {"caf\xC3\xA9", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir.write("f.txt", c.content);
    File f(path);
    ASSERT_TRUE(f.open(File::in, File::text));
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // Checked before each read, so the file must not turn bad too early. With "alpha\nbeta\n" it
      // is still good after "beta", and the third read returns "" and meets the end.
      ASSERT_TRUE(f.isGood()) << "before line " << i;
      EXPECT_EQ(f.getLine(), c.lines[i]) << "line " << i;
    }
    // The last listed read must be the one that meets the end. With "alpha\nbeta" that is the read
    // of "beta" itself, since no newline stops it before the end of the data.
    EXPECT_FALSE(f.isGood());
  }
}

TEST(FileLineTest, TooLongLineIsCutAndEndsTheReading) {
  ScratchDir dir;
  // The first line is 254 + 46 = 300 characters. The change from 'a' to 'b' sits exactly at the
  // cut, so the two parts can be told apart.
  std::string path = dir.write("long.txt", std::string(254, 'a') + std::string(46, 'b') + "\nz\n");
  File f(path);
  ASSERT_TRUE(f.open(File::in, File::text));
  EXPECT_EQ(f.getLine(), std::string(254, 'a'));
  EXPECT_FALSE(f.isGood());
  // The cut leaves the stream in a failed state, and getLine refuses such a stream with the same
  // message as one that was never opened.
  EXPECT_EQ(thrownMessage([&] { f.getLine(); }), "input stream not open");
  // clear() lets reading go on inside the same line, but the file stays not good.
  f.clear();
  // Reading resumes at character 255, so nothing of the long line is lost: the remaining 46
  // characters arrive as a line of their own, followed by "z".
  EXPECT_EQ(f.getLine(), std::string(46, 'b'));
  EXPECT_EQ(f.getLine(), "z");
  // Two reads have succeeded since clear(), yet isGood() still answers false, because clear()
  // repairs the stream and not the file's own flag.
  EXPECT_FALSE(f.isGood());
}

TEST(FileLineTest, GoodFlagOnceFalseStaysFalse) {
  ScratchDir dir;
  std::string path = dir.write("f.txt", "alpha\n");
  {
    File f(path);
    // Asking here is not a neutral query: the false answer sticks to the object. That is why the
    // open below answers false although getLine then works, so callers should open before they
    // ask.
    EXPECT_FALSE(f.isGood()) << "never opened";
    EXPECT_FALSE(f.open(File::in, File::text)) << "a successful open after that";
    f.clear();
    EXPECT_FALSE(f.isGood());
    EXPECT_EQ(f.getLine(), "alpha") << "the stream itself works";
  }
  {
    File f(dir.file("missing.txt"));
    EXPECT_FALSE(f.open(File::in, File::text));
    EXPECT_FALSE(f.isGood());
    // After a failed open, reading throws instead of returning an empty line that could pass for
    // data.
    EXPECT_EQ(thrownMessage([&] { f.getLine(); }), "input stream not open");
  }
  {
    File f(dir.path());
    EXPECT_FALSE(f.open(File::out, File::text)) << "a directory opened for writing";
    EXPECT_FALSE(f.isGood());
  }
}

TEST(FileLineTest, PutLineWritesAndFlushesEveryLine) {
  ScratchDir dir;
  std::string path = dir.write("out.txt", "old content that is longer\n");
  File f(path);
  ASSERT_TRUE(f.open(File::out, File::text));
  // The old content is gone at open, before anything is written.
  EXPECT_EQ(readFile(path), "") << "opening for writing empties the file";
  // With false no newline is added, so the next call continues the same line: "abc" and then "d"
  // give "abcd\n".
  f.putLine("abc", false);
  f.putLine("d", true);
  EXPECT_EQ(readFile(path), "abcd\n") << "visible before close";
  // A NUL inside the string is written like any other character, unlike in getLine, which cuts the
  // line there.
  f.putLine(std::string("x\0y", 3));
  f.putLine("");
  EXPECT_TRUE(f.isGood());
  f.close();
  // The total is 10 bytes: "abcd\n" is 5, "x\0y\n" is 4, and the empty line adds 1.
  EXPECT_EQ(readFile(path), std::string("abcd\nx\0y\n\n", 10));
}

TEST(FileLineTest, NothingIsReadAfterClose) {
  ScratchDir dir;
  for (File::type mode : {File::text, File::binary}) {
    SCOPED_TRACE(mode == File::text ? "text" : "binary");
    File f(dir.write("f", "alpha\nbeta\n"));
    ASSERT_TRUE(f.open(File::in, mode));
    // Closing does not make the next read throw. That read comes back empty and fails the stream,
    // and the read after it throws, so each branch below needs its two calls in this order.
    f.close();
    if (mode == File::text) {
      EXPECT_EQ(f.getLine(), "") << "the closed stream gives nothing";
      EXPECT_EQ(thrownMessage([&] { f.getLine(); }), "input stream not open");
    } else {
      EXPECT_EQ(f.getBlock(5).size(), 0u) << "the closed stream gives nothing";
      EXPECT_EQ(thrownMessage([&] { f.getBlock(5); }), "input stream not open");
    }
    EXPECT_FALSE(f.isGood());
  }
}

// ---------------------------------------------------------------------------
// File: misuse

TEST(FileMisuseTest, EachCheckThrowsItsMessage) {
  using Setup = std::function<void(File&)>;
  using Call = std::function<void(File&)>;
  // Each setup brings a File into one state and each call then makes one request on it, so the
  // table can combine them freely. Results of open are not checked here; an open that failed would
  // show up as a different message.
  const Setup none = [](File&) {};
  const Setup inText = [](File& f) { f.open(File::in, File::text); };
  const Setup inBinary = [](File& f) { f.open(File::in, File::binary); };
  const Setup outText = [](File& f) { f.open(File::out, File::text); };
  const Setup outBinary = [](File& f) { f.open(File::out, File::binary); };
  // Both streams exist; the last open decides direction and mode.
  const Setup bothLastInText = [](File& f) {
    // The out stream must be opened as well: without it putLine would report "output stream not
    // open" and the direction check would not be reached.
    f.open(File::out, File::text);
    f.open(File::in, File::text);
  };
  const Setup bothLastInBinary = [](File& f) {
    f.open(File::out, File::binary);
    f.open(File::in, File::binary);
  };
  const Setup bothLastOutText = [](File& f) {
    f.open(File::in, File::text);
    f.open(File::out, File::text);
  };
  const Setup bothLastOutBinary = [](File& f) {
    f.open(File::in, File::binary);
    f.open(File::out, File::binary);
  };
  const Setup drained = [](File& f) {
    f.open(File::in, File::binary);
    // Asks for 100 bytes of a 5-byte file. The short read fails the input stream, while direction
    // and mode still say input and binary.
    f.getBlock(100);
  };
  const Call getLine = [](File& f) { f.getLine(); };
  const Call putLine = [](File& f) { f.putLine("x"); };
  const Call getBlock = [](File& f) { f.getBlock(1); };
  const Call putBlock = [](File& f) { f.putBlock(Block(1)); };

  struct Case {
    const char* name;
    Setup setup;
    Call call;
    const char* message;
  };
  // The table also fixes the order of the checks: the state of the stream is looked at before mode
  // and direction. getLine on a drained binary file, for example, reports "input stream not open"
  // and not the text/binary mismatch.
  const Case cases[] = {
      {"getLine, never opened", none, getLine, "input stream not open"},
      {"getLine, opened for out only", outText, getLine, "input stream not open"},
      {"getLine, data ran out", drained, getLine, "input stream not open"},
      {"getLine, binary", inBinary, getLine, "getting text line from binary file"},
      {"getLine, last open for out", bothLastOutText, getLine, "reading output file"},
      {"putLine, never opened", none, putLine, "output stream not open"},
      {"putLine, opened for in only", inText, putLine, "output stream not open"},
      {"putLine, binary", outBinary, putLine, "writing text line to binary file"},
      {"putLine, last open for in", bothLastInText, putLine, "writing input file"},
      {"getBlock, never opened", none, getBlock, "input stream not open"},
      {"getBlock, opened for out only", outBinary, getBlock, "input stream not open"},
      {"getBlock, data ran out", drained, getBlock, "input stream not open"},
      {"getBlock, text", inText, getBlock, "reading binary from text file"},
      {"getBlock, last open for out", bothLastOutBinary, getBlock, "reading output file"},
      {"putBlock, never opened", none, putBlock, "output stream not open"},
      {"putBlock, opened for in only", inBinary, putBlock, "output stream not open"},
      {"putBlock, text", outText, putBlock, "writing binary to text file"},
      {"putBlock, last open for in", bothLastInBinary, putBlock, "writing input file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The file holds 5 bytes, more than the single byte getBlock(1) asks for, so a call that
    // wrongly went through would succeed and show up as "<nothing thrown>".
    File f(dir.write("f.bin", "data\n"));
    c.setup(f);
    EXPECT_EQ(thrownMessage([&] { c.call(f); }), c.message);
    // The repeat would give another message if the first refused call had altered the stream, the
    // mode or the direction.
    EXPECT_EQ(thrownMessage([&] { c.call(f); }), c.message) << "a failed call changes nothing";
  }
}

// ---------------------------------------------------------------------------
// File: blocks

TEST(FileBlockTest, GetBlockGivesWhatIsThereAndNoMore) {
  ScratchDir dir;
  // The explicit length 4 keeps the bytes after the NUL. The data mixes NUL, 0xff and newline to
  // show that binary reading changes none of them.
  const std::string data("a\0\xff\n", 4);
  std::string path = dir.write("four.bin", data);
  {
    File f(path);
    ASSERT_TRUE(f.open(File::in, File::binary));
    EXPECT_EQ(f.getBlock(0).size(), 0u);
    EXPECT_TRUE(f.isGood()) << "a zero-size read reads nothing";
    // Asking for 10 bytes when 4 are left gives a block of 4: the block's size tells how much was
    // read, so callers must look at it and not at what they asked for.
    Block blk = f.getBlock(10);
    ASSERT_EQ(blk.size(), 4u);
    EXPECT_EQ(std::string(&blk[0], 4), data);
    EXPECT_FALSE(f.isGood()) << "after a short block";
    EXPECT_EQ(thrownMessage([&] { f.getBlock(1); }), "input stream not open");
  }
  {
    File f(path);
    ASSERT_TRUE(f.open(File::in, File::binary));
    EXPECT_EQ(f.getBlock(4).size(), 4u);
    EXPECT_TRUE(f.isGood()) << "an exact read has not met the end yet";
    // The end is noticed when a read runs into it. After exactly 4 of 4 bytes the file is still
    // good, and one further read, which returns an empty block, turns it false.
    EXPECT_EQ(f.getBlock(4).size(), 0u);
    EXPECT_FALSE(f.isGood());
  }
  {
    File f(dir.write("empty.bin", ""));
    ASSERT_TRUE(f.open(File::in, File::binary));
    // Opening an empty file succeeds; the first read that asks for bytes finds the end.
    EXPECT_EQ(f.getBlock(3).size(), 0u);
    EXPECT_FALSE(f.isGood());
  }
}

TEST(FileBlockTest, PutBlockWritesEveryByteByClose) {
  ScratchDir dir;
  std::string path = dir.file("out.bin");
  char raw[] = {'x', '\0', '\n', '\xff', 'y'};
  // The range is half-open, with the second pointer one past the last byte. The braced list adds
  // no terminating NUL, so sizeof raw is exactly 5.
  Block blk(raw, raw + sizeof raw);
  {
    File f(path);
    ASSERT_TRUE(f.open(File::out, File::binary));
    f.putBlock(blk);
    // An empty block between two full ones must add no bytes and leave the file good.
    f.putBlock(Block());
    f.putBlock(blk);
    EXPECT_TRUE(f.isGood());
  }  // destruction flushes and closes
  const std::string once(raw, sizeof raw);
  EXPECT_EQ(readFile(path), once + once);

  File reread(path);
  ASSERT_TRUE(reread.open(File::in, File::binary));
  // Reads back the first 5 of the 10 bytes, so a block survives the trip through a file unchanged.
  EXPECT_TRUE(reread.getBlock(5) == blk);
}

TEST(FileBlockTest, FlushHandsBlocksToTheSystemBeforeClose) {
  ScratchDir dir;
  std::string path = dir.file("out.bin");
  char raw[] = {'a', '\0', 'b'};
  File f(path);
  ASSERT_TRUE(f.open(File::out, File::binary));
  f.putBlock(Block(raw, raw + sizeof raw));
  f.flush();
  // The File is still open here, so the bytes can be seen because of flush() and not because of
  // closing. putBlock by itself is not expected to make them visible.
  EXPECT_EQ(readFile(path), std::string(raw, sizeof raw)) << "another reader sees the block";
  f.putBlock(Block(raw, raw + 1));
  f.flush();
  EXPECT_EQ(readFile(path), std::string(raw, sizeof raw) + "a");
  EXPECT_TRUE(f.isGood());
}

TEST(BlockTest, ConstructionIndexingAndComparison) {
  Block zeros(3);
  ASSERT_EQ(zeros.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(zeros[i], '\0') << "index " << i;
  const Block& constZeros = zeros;
  // Valid indexes of a block of 3 are 0 to 2, so 3 is the first one refused. The const reference
  // makes sure read-only access checks the range as well.
  EXPECT_EQ(thrownMessage([&] { (void)zeros[3]; }), "index out of range in Block");
  EXPECT_EQ(thrownMessage([&] { (void)constZeros[3]; }), "index out of range in Block");
  EXPECT_EQ(thrownMessage([] { (void)Block()[0]; }), "index out of range in Block");
  EXPECT_EQ(Block().size(), 0u);

  char raw[] = "abc";
  Block copied(raw, raw + 3);
  // Changed after the block was built: a block that merely pointed at raw would now show 'z'.
  raw[0] = 'z';
  ASSERT_EQ(copied.size(), 3u);
  EXPECT_EQ(copied[0], 'a') << "the block holds its own copy";
  EXPECT_EQ(Block(raw, raw).size(), 0u);

  copied[1] = 'B';
  copied.push_back('d');
  ASSERT_EQ(copied.size(), 4u);
  EXPECT_EQ(copied[1], 'B');
  EXPECT_EQ(copied[3], 'd');
  EXPECT_EQ(constZeros[2], '\0');

  // Builds a block byte by byte through push_back, going by the string's length, so NUL bytes are
  // kept.
  auto make = [](const std::string& s) {
    Block b;
    for (char c : s) b.push_back(c);
    return b;
  };
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Blocks are equal if both length and bytes agree. A prefix is not equal to the longer block in
  // either order, and one NUL byte differs from no bytes at all.
  const Case cases[] = {
      {"abc", "abc", true}, {"", "", true},       {"abc", "abd", false},
      {"abc", "ab", false}, {"ab", "abc", false}, {std::string(1, '\0'), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.a + "' vs '" + c.b + "'");
    EXPECT_EQ(make(c.a) == make(c.b), c.equal);
    EXPECT_EQ(make(c.a) != make(c.b), !c.equal);
  }
  // A block made from a size holds real zero bytes, equal to the same bytes pushed one at a time.
  EXPECT_TRUE(Block(2) == make(std::string(2, '\0')));
}

// ---------------------------------------------------------------------------
// File: copy, remove, exists

TEST(FileCopyTest, CopiesOverwritesOrRefuses) {
  struct Case {
    const char* name;
    std::optional<std::string> source;       // nullopt: no source file
    std::optional<std::string> destination;  // nullopt: no destination before the copy
    bool failIfExists;
    bool expected;
    std::optional<std::string> destinationAfter;  // nullopt: no destination afterwards
  };
  const std::string src = "new content\n";
  const Case cases[] = {
      {"to a new file", src, std::nullopt, false, true, src},
      {"to a new file, failIfExists", src, std::nullopt, true, true, src},
      {"over a longer file", src, std::string(1000, 'L'), false, true, src},
      {"over a shorter file", src, std::string("s"), false, true, src},
      {"refused over an existing file", src, std::string("keep"), true, false, std::string("keep")},
      {"empty source", std::string(), std::string("old"), false, true, std::string()},
      {"bytes of every kind", std::string("\0\xff\r\n", 4), std::nullopt, false, true,
       std::string("\0\xff\r\n", 4)},
      {"missing source", std::nullopt, std::nullopt, false, false, std::nullopt},
      {"missing source, failIfExists", std::nullopt, std::nullopt, true, false, std::nullopt},
      {"missing source over an existing file", std::nullopt, std::string("keep"), false, false,
       std::string("keep")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string from = dir.file("src");
    std::string to = dir.file("dst");
    // A file is created only if the case gives content for it. An empty string creates an empty
    // file, while nullopt leaves the path absent.
    if (c.source) dir.write("src", *c.source);
    if (c.destination) dir.write("dst", *c.destination);
    EXPECT_EQ(File::copy(from, to, c.failIfExists), c.expected);
    // Checked after failed copies too: a missing source must not leave a new destination behind,
    // nor touch one that was there.
    EXPECT_EQ(pathExists(to), c.destinationAfter.has_value());
    if (c.destinationAfter) {
      EXPECT_EQ(readFile(to), *c.destinationAfter);
    }
  }
  ScratchDir dir;
  // The source is written inside this call, and the copy below relies on it being there.
  EXPECT_FALSE(File::copy(dir.write("src", "x"), dir.file("missing/dst")))
      << "destination directory missing";
  EXPECT_TRUE(File::copy(dir.file("src"), dir.file("dst"))) << "default: overwrite allowed";
}

// The look at the opened source that a signal interrupts is tried again.
TEST(FileCopyTest, InterruptedLookupOfTheSourceIsTriedAgain) {
  ScratchDir dir;
  const std::string src = dir.write("src", "abc\n");
  swarmtest::InterruptedStat seam;
  EXPECT_TRUE(File::copy(src, dir.file("dst")));
  EXPECT_EQ(readFile(dir.file("dst")), "abc\n");
  // Without this check the test would also pass if no interruption had ever happened.
  EXPECT_GE(seam.interrupted(), 1);
}

// A source that shrinks after the copy looked at its size has fewer bytes to move
// than the copy set out to: the copy ends, answering false, instead of asking for the
// missing ones for ever. The look at the opened source (the fstatat seam) shrinks it.
TEST(FileCopyTest, SourceThatShrinksEnds) {
  ScratchDir dir;
  struct Case {
    const char* name;
    off_t shrinkTo;
  };
  const Case cases[] = {
      {"emptied", 0},
      {"cut to half", 4096},
  };
  // The hook below captures nothing, so it gets the current case through these two statics. Both
  // must be set before the copy starts.
  static std::string source;
  static off_t shrinkTo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source = dir.write("src", std::string(8192, 's'));
    shrinkTo = c.shrinkTo;
    FileSystem::posix::setFstatatForTesting([](int dirFd, const char* name, struct stat* st,
                                               int flags) {
      // The size is taken first and the file is cut afterwards, so the copy is told 8192 bytes
      // while 0 or 4096 remain.
      const int result = ::fstatat(dirFd, name, st, flags);
      // AT_EMPTY_PATH marks a look at an already opened descriptor. Lookups by name lack the flag
      // and pass through without shrinking anything.
      if ((flags & AT_EMPTY_PATH) != 0 && ::truncate(source.c_str(), shrinkTo) != 0) return -1;
      return result;
    });
    // Starts as true, so the check for false below can pass only if the copy really gave that
    // answer.
    bool copied = true;
    const bool ended = swarmtest::finishWithin(
        "a copy of a shrinking source", [&] { copied = File::copy(source, dir.file("dst")); });
    // Taken out before the assertions: ASSERT_TRUE leaves the test on failure and would otherwise
    // leave the hook in place for later tests.
    FileSystem::posix::setFstatatForTesting(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(copied);
    EXPECT_EQ(readFile(source).size(), static_cast<size_t>(c.shrinkTo)) << "the seam did not run";
  }
}

// A copy onto the source itself, under any name, would empty it: it answers false and
// leaves the file as it was.
TEST(FileCopyTest, OntoItselfIsRefusedAndTouchesNothing) {
  ScratchDir dir;
  const std::string content = "precious content\n";
  const std::string src = dir.write("src", content);
  // The directory must exist for "sub/../src" to resolve, because the system looks up "sub" before
  // it goes back up.
  dir.mkdir("sub");
  // A hard link has a different path but is the same file, so comparing path strings would not
  // notice that source and destination are one.
  ASSERT_EQ(::link(src.c_str(), dir.file("hard").c_str()), 0);
  // The relative target "src" is resolved from the directory that holds the link, which is the
  // scratch directory.
  ASSERT_EQ(::symlink("src", dir.file("soft").c_str()), 0);
  struct Case {
    const char* name;
    std::string destination;
  };
  const Case cases[] = {
      {"the same path", src},
      {"another spelling of the path", dir.file("sub/../src")},
      {"a hard link", dir.file("hard")},
      {"a symbolic link", dir.file("soft")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With failIfExists false, the refusal has to come from recognising the same file and not from
    // the destination merely being there.
    for (bool failIfExists : {false, true}) {
      EXPECT_FALSE(File::copy(src, c.destination, failIfExists)) << "failIfExists " << failIfExists;
      EXPECT_EQ(readFile(src), content);
    }
    EXPECT_FALSE(File::copy(c.destination, src)) << "the other way round";
    EXPECT_EQ(readFile(src), content);
  }
}

// Only a regular file is copied; any other source fails without creating the destination.
TEST(FileCopyTest, SourceThatIsNotARegularFileCreatesNothing) {
  ScratchDir dir;
  std::string fifo = dir.file("fifo");
  // No process writes to this FIFO. An ordinary blocking open for reading would wait for a writer,
  // so the copy must turn the source down without getting stuck there.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& src : {dir.mkdir("sub"), fifo}) {
    SCOPED_TRACE(src);
    std::string dst = dir.file("dst");
    EXPECT_FALSE(File::copy(src, dst));
    EXPECT_FALSE(pathExists(dst));
  }
}

TEST(FileCopyTest, PermissionBitsComeFromTheSourceForANewFileOnly) {
  ScratchDir dir;
  std::string src = dir.write("src", "x");
  // chmod is not subject to the umask, so the source has exactly mode 0751 whatever mask the test
  // runs under.
  ASSERT_EQ(::chmod(src.c_str(), 0751), 0);
  std::string kept = dir.write("kept", "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);

  ASSERT_TRUE(File::copy(src, dir.file("fresh")));
  ASSERT_TRUE(File::copy(src, kept));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &st), 0);
  // The mask 07777 drops the file type bits. With umask 022 the copy keeps 0751; with 027 the bit
  // for others goes and 0750 is expected.
  EXPECT_EQ(st.st_mode & 07777, 0751u & ~currentUmask());
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A sparse source past 2 GiB: one kernel transfer moves less than that, so the copy
// only comes out whole if it goes on until every byte has moved.
TEST(FileCopyTest, SparseSourceLargerThan2GiBIsCopiedWhole) {
  constexpr off_t kSize = (off_t{5} << 29);  // 2.5 GiB
  ScratchDir dir;
  struct statvfs fs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  // f_bavail counts units of f_frsize bytes, and the cast keeps the product from overflowing a
  // narrower type. A copy need not keep the holes, so it may take up the full 2.5 GiB; 4 GiB
  // leaves some room.
  if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < 4ull << 30)
    GTEST_SKIP() << "less than 4 GiB free under /tmp for the copy";

  std::string src = dir.file("sparse.bin");
  std::string dst = dir.file("copy.bin");
  struct Marker {
    off_t offset;
    const char* bytes;
  };
  // EDGE1 begins 2 bytes before 0x7ffff000, so its last 3 bytes lie beyond that limit and get lost
  // if the copy stops there. END fills the last 3 bytes of the file, so writing it does not change
  // the size.
  const Marker markers[] = {
      {0, "START"},
      {0x7ffff000 - 2, "EDGE1"},  // around the most one transfer moves
      {off_t{1} << 31, "2GiB!"},
      {kSize / 2 + 12345, "MIDDLE"},
      {kSize - 3, "END"},
  };
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Gives the file its full size without writing data, so the source takes little disk space
    // apart from the markers.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    for (const Marker& m : markers) {
      size_t n = std::strlen(m.bytes);
      ASSERT_EQ(::pwrite(fd, m.bytes, n, m.offset), static_cast<ssize_t>(n)) << m.bytes;
    }
    ASSERT_EQ(::close(fd), 0);
  }

  ASSERT_TRUE(File::copy(src, dst));
  ::unlink(src.c_str());
  struct stat st;
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  int fd = ::open(dst.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Marker& m : markers) {
    // Filled with '?' so that bytes a short read did not deliver stand out in the comparison.
    std::string got(std::strlen(m.bytes), '?');
    ssize_t n = ::pread(fd, got.data(), got.size(), m.offset);
    EXPECT_EQ(n, static_cast<ssize_t>(got.size())) << m.bytes;
    EXPECT_EQ(got, m.bytes) << "at offset " << m.offset;
  }
  char between = 'x';
  // A quarter of the way in, at 671088640, lies between START and EDGE1, where nothing was
  // written. Such a hole must read as zero in the copy, and the starting value 'x' shows that the
  // read really stored something.
  EXPECT_EQ(::pread(fd, &between, 1, kSize / 4), 1);
  EXPECT_EQ(between, '\0');
  ::close(fd);
}

TEST(FileStaticTest, RemoveAndExists) {
  ScratchDir dir;
  std::string file = dir.write("file", "x");
  std::string empty = dir.mkdir("empty");
  std::string full = dir.mkdir("full");
  dir.write("full/keep", "x");

  struct ExistsCase {
    std::string path;
    bool expected;
  };
  // The last path goes through a regular file as if it were a directory. The system reports that
  // with a different error than a missing name, and exists must answer false for both.
  const ExistsCase existsCases[] = {
      {file, true}, {empty, true}, {dir.file("missing"), false}, {file + "/x", false}};
  for (const ExistsCase& c : existsCases) EXPECT_EQ(File::exists(c.path), c.expected) << c.path;

  EXPECT_FALSE(File::remove(dir.file("missing")));
  // Removal does not descend into a directory: one with entries is refused and its content stays,
  // while the empty one below is removed like a file.
  EXPECT_FALSE(File::remove(full)) << "a directory with entries";
  EXPECT_TRUE(pathExists(dir.file("full/keep")));
  EXPECT_TRUE(File::remove(empty));
  EXPECT_FALSE(pathExists(empty));
  EXPECT_TRUE(File::remove(file));
  EXPECT_FALSE(pathExists(file));
  EXPECT_FALSE(File::exists(file));
}

TEST(FileStaticTest, UnreadableFileDoesNotExistAndDoesNotOpen) {
  ScratchDir dir;
  std::string locked = dir.write("locked", "secret\n");
  // Mode 0 does not stop root from reading, which is why the checks below run through
  // runUnprivileged.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::string copy = dir.file("copy");
  // With the directory open to all users, a missing copy can be put down to the unreadable source
  // and not to a directory that refuses new files.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the copy may be created by anyone

  UnprivilegedRun run = runUnprivileged([&] {
    // Tests the premise first: if the file can still be opened, the checks below would prove
    // nothing. After that the first check that fails decides the code.
    if (canOpen(locked)) return kStillReachable;
    if (File::exists(locked)) return 1;
    File f(locked);
    if (f.open(File::in, File::text) || f.isGood()) return 2;
    if (File::copy(locked, copy)) return 3;
    if (pathExists(copy)) return 4;
    return 0;
  });
  ::chmod(dir.path().c_str(), 0755);
  if (!run.ran()) GTEST_SKIP() << run.skipReason;
  int code = run.code;
  // An ordinary user who can read mode 000 makes the test pointless, so it is skipped. For root
  // the same code goes on to the check below and fails, since the file should have been out of
  // reach there.
  if (code == kStillReachable && ::geteuid() != 0) GTEST_SKIP() << "this user reads mode 000";
  EXPECT_EQ(code, 0) << "1: exists, 2: open, 3: copy answered true, 4: copy created the file; "
                     << kStillReachable << ": readable";
}

// ---------------------------------------------------------------------------
// FileInfo

TEST(FileInfoTest, MissingPathWritesTheSystemTextWithoutLineEnd) {
  ScratchDir dir;
  std::string written;
  // Starts as true, so the check for false needs the value that good() really returned.
  bool good = true;
  {
    CoutCapture capture;
    FileInfo info(dir.file("missing"));
    good = info.good();
    // Kept in a local so that the checks run after the capture has ended and std::cout is back to
    // normal.
    written = capture.text();
  }
  EXPECT_FALSE(good);
  EXPECT_EQ(written, "No such file or directory");

  CoutCapture capture;
  FileInfo present(dir.path());
  EXPECT_TRUE(present.good());
  EXPECT_EQ(capture.text(), "") << "nothing is written for a path that exists";
}

TEST(FileInfoTest, KindsSizesAndAttributes) {
  ScratchDir dir;
  std::string file = dir.write("file.txt", "12345");
  std::string sub = dir.mkdir("sub");
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("sub", dir.file("link").c_str()), 0);
  std::string readOnly = dir.write("ro.txt", "x");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);

  struct Case {
    std::string path;
    bool directory;
    bool normal;
    bool readOnly;
  };
  // isDirectory and isNormal are not opposites: a FIFO is neither. Being read-only is independent
  // of the kind, so ro.txt is normal and read-only at once.
  const Case cases[] = {
      {file, false, true, false},
      {sub, true, false, false},
      {sub + "/", true, false, false},
      {dir.file("link"), true, false, false},  // the link is followed
      {fifo, false, false, false},
      {readOnly, false, true, true},
  };
  // Keeps the system text for the missing path in the last loop out of the test output.
  CoutCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileInfo info(c.path);
    ASSERT_TRUE(info.good());
    EXPECT_EQ(info.isDirectory(), c.directory);
    EXPECT_EQ(info.isNormal(), c.normal);
    EXPECT_EQ(info.isReadOnly(), c.readOnly);
  }
  EXPECT_EQ(FileInfo(file).size(), 5u);
  EXPECT_EQ(FileInfo(dir.write("empty", "")).size(), 0u);

  // These attributes are false for a file, a directory and even a path that does not exist, so a
  // caller cannot take false as a sign that the path is there.
  for (const std::string& path : {file, sub, dir.file("missing")}) {
    SCOPED_TRACE(path);
    FileInfo info(path);
    EXPECT_FALSE(info.isArchive());
    EXPECT_FALSE(info.isCompressed());
    EXPECT_FALSE(info.isEncrypted());
    EXPECT_FALSE(info.isOffLine());
    EXPECT_FALSE(info.isSystem());
    EXPECT_FALSE(info.isTemporary());
  }
}

TEST(FileInfoTest, NamesHiddenAndNameOrdering) {
  // Two directories holding files of the same names show whether a comparison looks at the name or
  // at the whole path.
  ScratchDir one;
  ScratchDir two;
  for (const ScratchDir* d : {&one, &two}) {
    d->write("a.txt", "x");
    d->write(".profile", "x");
  }
  two.write("b.txt", "x");
  two.write("a.txtx", "x");

  struct HiddenCase {
    std::string path;
    std::string name;
    bool hidden;
  };
  // The name is what follows the last slash, so a path ending in a slash has an empty name and is
  // not hidden. A leading dot is what makes ".profile" hidden.
  const HiddenCase hiddenCases[] = {
      {one.file(".profile"), ".profile", true},
      {one.file("a.txt"), "a.txt", false},
      {one.path() + "/", "", false},
      {one.path(), std::filesystem::path(one.path()).filename().string(), false},
  };
  for (const HiddenCase& c : hiddenCases) {
    SCOPED_TRACE(c.path);
    FileInfo info(c.path);
    EXPECT_EQ(info.name(), c.name);
    EXPECT_EQ(info.isHidden(), c.hidden);
  }

  FileInfo a1(one.file("a.txt"));
  FileInfo a2(two.file("a.txt"));
  FileInfo b2(two.file("b.txt"));
  FileInfo longer(two.file("a.txtx"));
  EXPECT_TRUE(a1 < b2);
  EXPECT_FALSE(b2 < a1);
  EXPECT_TRUE(b2 > a1);
  EXPECT_FALSE(a1 == b2);
  // Equality means equal names and not the same file, so FileInfo objects from different
  // directories can compare equal.
  EXPECT_TRUE(a1 == a2) << "same name, different directories";
  EXPECT_FALSE(a1 < a2);
  EXPECT_FALSE(a1 > a2);
  EXPECT_TRUE(a1 < longer) << "a proper prefix comes first";
  EXPECT_TRUE(FileInfo(one.path() + "/") == FileInfo(two.path() + "/")) << "both names empty";
  FileInfo copy = b2;
  EXPECT_TRUE(copy == b2);
  EXPECT_EQ(copy.name(), "b.txt");
}

TEST(FileInfoTest, DatesAndSizesCompare) {
  ScratchDir dir;
  std::string old = dir.write("old", "abc");
  std::string young = dir.write("young", "abcde");
  std::string sameSecond = dir.write("same", "xyz");
  // This file and "same" share the second 1000000000 and differ in the nanoseconds, 100 against
  // 999999999. "young" is 100 seconds later.
  setMtime(old, 1000000000, 100);
  setMtime(young, 1000000100, 0);
  setMtime(sameSecond, 1000000000, 999999999);

  // The times must be set before these objects are made, since each keeps the state it found at
  // construction.
  FileInfo o(old);
  FileInfo y(young);
  FileInfo s(sameSecond);
  EXPECT_TRUE(o.earlier(y));
  EXPECT_FALSE(y.earlier(o));
  EXPECT_TRUE(y.later(o));
  EXPECT_FALSE(o.later(y));
  // Within the same second neither file is earlier or later than the other, so false from
  // earlier() does not mean later.
  EXPECT_FALSE(o.earlier(s)) << "fractions of a second are ignored";
  EXPECT_FALSE(s.earlier(o));
  EXPECT_FALSE(o.later(s));
  EXPECT_FALSE(s.later(o));

  EXPECT_TRUE(o.smaller(y));
  EXPECT_TRUE(y.larger(o));
  EXPECT_FALSE(y.smaller(o));
  EXPECT_FALSE(o.larger(y));
  EXPECT_FALSE(o.smaller(s)) << "equal sizes";
  EXPECT_FALSE(o.larger(s));

  // The snapshot is taken once.
  dir.write("old", std::string(100, 'x'));
  // The file now holds 100 bytes, but o still reports the 3 it saw; a fresh FileInfo is needed to
  // see the change.
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(FileInfo(old).size(), 100u);
}

TEST(FileInfoTest, DateFormatsInLocalTime) {
  ScratchDir dir;
  std::string path = dir.write("f", "x");
  struct Case {
    const char* tz;
    time_t mtime;
    const char* full;
    const char* date;
    const char* time;
  };
  // 946684799 is the last second of 1999 in UTC. In a POSIX TZ string the sign is reversed, so
  // "XYZ-2" lies two hours ahead of UTC and 23:59:59 becomes 01:59:59 on the next day.
  const Case cases[] = {
      {"UTC", 1425546423, "03/05/2015 09:07:03", "03/05/2015", "09:07:03"},
      {"UTC", 946684799, "12/31/1999 23:59:59", "12/31/1999", "23:59:59"},
      {"UTC", 0, "01/01/1970 00:00:00", "01/01/1970", "00:00:00"},
      // Two hours east of UTC: the local date moves on past midnight.
      {"XYZ-2", 946684799, "01/01/2000 01:59:59", "01/01/2000", "01:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.mtime));
    // Must stay alive until the last date() call of the round, because the expected texts are in
    // this zone's local time.
    ScopedTimeZone tz(c.tz);
    setMtime(path, c.mtime);
    FileInfo info(path);
    EXPECT_EQ(info.date(), c.full) << "the default is the full format";
    EXPECT_EQ(info.date(FileInfo::fullformat), c.full);
    EXPECT_EQ(info.date(FileInfo::dateformat), c.date);
    EXPECT_EQ(info.date(FileInfo::timeformat), c.time);
    EXPECT_EQ(info.date(static_cast<FileInfo::dateFormat>(7)), c.full) << "unknown format";
  }
}

}  // namespace
