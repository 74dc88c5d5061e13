// The search program's command line: the values it yields, the words it refuses, the
// help request and the one-time hand-over of the parsed values.

#include "executive/CmdParser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ScratchDir.h"

namespace {

// A fresh scratch directory holding one subdirectory and one regular file, removed
// with the fixture.
struct BadCase {
  const char* name;
  // The arguments after the program name, still holding the placeholders that parse() replaces. An
  // empty list leaves the program name alone, so argc is 1.
  std::vector<std::string> words;
  std::string named;  // a word the message must contain
};

// The fixture gives the command lines real paths to name, since whether -d and -f are accepted
// depends on what is on disk: the tables expect -d of a missing path or a regular file to be
// refused. A test hands words to parse(), which passes them through expand(), builds an argv and
// returns the parser; expectRefused() runs the same path over a table and wants a throw.
// GoogleTest makes a new fixture object for each test, so no two tests share a root_.
class CmdParserTest : public ::testing::Test {
 protected:
  // Builds the paths the placeholders map to. A failed ASSERT here returns early, and GoogleTest
  // then skips the test body, so no test runs against a half-made directory.
  void SetUp() override {
    // A writable array rather than a pointer to a literal, because mkdtemp overwrites the six X
    // characters in place with the unique suffix.
    char tmpl[] = "/tmp/cmdparser_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/dir";
    file_ = root_ + "/file.txt";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is on disk before a test parses anything.
    std::ofstream(file_) << "text\n";
  }
  // The order matters: rmdir removes only an empty directory, so the file and the subdirectory go
  // before the root. A test that leaves something else under root_ would keep the root from being
  // removed.
  void TearDown() override {
    std::remove(file_.c_str());
    ::rmdir(dir_.c_str());
    ::rmdir(root_.c_str());
  }

  // Parses `words` as the arguments after the program name; "DIR", "FILE" and
  // "MISSING" stand for the scratch directory, the regular file and a path that
  // does not exist.
  // Each case is refused with std::invalid_argument, its message naming the word.
  void expectRefused(const std::vector<BadCase>& cases) {
    for (const BadCase& c : cases) {
      // Puts the case name into the failures of this round. The checks below are non-fatal, so one
      // wrong case does not hide the ones after it.
      SCOPED_TRACE(c.name);
      try {
        parse(c.words);
        ADD_FAILURE() << "did not throw";
      } catch (const std::invalid_argument& e) {
        // A substring match, so the rest of the message may change freely. An empty `named` would
        // be found at position 0 of any message and prove nothing, which is why the cases with an
        // empty value name another word of the message, such as "thread" for an empty -t.
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
            << "message: " << e.what();
      } catch (const std::exception& e) {
        // This handler has to come after the one for std::invalid_argument, which derives from
        // std::exception; in the other order it would catch the expected refusals too and report
        // them as failures.
        ADD_FAILURE() << "threw a type other than std::invalid_argument: " << e.what();
      }
    }
  }

  // Runs the parser as main() would: a program name first, then the words, then a null pointer.
  // {"-d", "DIR"} becomes argc 3 and an argv of four pointers. The strings and the pointer array
  // are gone when this returns, while tests read the parser afterwards, so the parser has to own
  // what its getters give back.
  CmdParser parse(const std::vector<std::string>& words) {
    std::vector<std::string> args{"search"};
    for (const std::string& w : words) args.push_back(expand(w));
    std::vector<const char*> argv;
    // Pointers are taken only once `args` is complete. A later push_back could reallocate the
    // vector and move the strings, leaving earlier c_str() pointers dangling.
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // argc comes from `args`, not `argv`, so the closing null pointer is not counted as an
    // argument.
    return CmdParser(static_cast<int>(args.size()), argv.data());
  }

  // Replaces a placeholder only when it is the whole word, so a path a test has built itself, such
  // as dir_ + "/", passes through unchanged. It acts on option values and patterns as well, so the
  // literal texts DIR, FILE and MISSING cannot be given to the parser through parse().
  std::string expand(const std::string& w) const {
    if (w == "DIR") return dir_;
    if (w == "FILE") return file_;
    // Under the fresh root, where SetUp makes no "no" entry, so the path cannot exist. Its tail is
    // fixed while root_ differs from run to run, which is why the tables look for "no/such/dir" in
    // messages.
    if (w == "MISSING") return root_ + "/no/such/dir";
    return w;
  }

  std::string root_, dir_, file_;
};

// One accepted command line with the values it must yield. The directory has no field because each
// row passes DIR, and the test compares path() with dir_.
struct GoodCase {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> patterns;
  // Expected false when -r is absent.
  bool recursive;
  std::string text;
  // Expected 1 when -t is absent, otherwise a value from 1 to 1024.
  int threads;
};

// Checks that order is free, and how far a word is read as an option. The word after -s is its
// text whatever it looks like, so "-s -p -d DIR -p *.h" searches for "-p" and still has a pattern
// list. A pattern list ends only at a word that is exactly an option: "-rr" and "--d" stay
// patterns. Leading zeros in -t are decimal and do not count against the range, so "016" is 16 and
// "000001024" is 1024.
TEST_F(CmdParserTest, GoodCommandLinesYieldTheFiveValues) {
  const std::vector<GoodCase> cases = {
      {"all options in usage order",
       {"-d", "DIR", "-p", "*.h", "*.txt", "-r", "-s", "vector", "-t", "4"},
       {"*.h", "*.txt"},
       true,
       "vector",
       4},
      {"required options only", {"-d", "DIR", "-p", "*.h", "-s", "x"}, {"*.h"}, false, "x", 1},
      {"reverse order",
       {"-t", "8", "-s", "needle", "-r", "-p", "a.cpp", "b.h", "c.*", "-d", "DIR"},
       {"a.cpp", "b.h", "c.*"},
       true,
       "needle",
       8},
      {"-r first", {"-r", "-s", "x", "-d", "DIR", "-p", "*.*"}, {"*.*"}, true, "x", 1},
      {"-p last runs to the end",
       {"-d", "DIR", "-s", "x", "-p", "1", "2", "3"},
       {"1", "2", "3"},
       false,
       "x",
       1},
      {"-p words that look like options but are not exactly one",
       {"-d", "DIR", "-p", "-y", "--d", "-rr", "-00", "-L", "--order", "--versions", "-s", "x"},
       {"-y", "--d", "-rr", "-00", "-L", "--order", "--versions"},
       false,
       "x",
       1},
      {"-s value starting with a dash",
       {"-d", "DIR", "-p", "*.h", "-s", "-t"},
       {"*.h"},
       false,
       "-t",
       1},
      {"-s value that is -p", {"-s", "-p", "-d", "DIR", "-p", "*.h"}, {"*.h"}, false, "-p", 1},
      {"-s empty text", {"-d", "DIR", "-p", "*.h", "-s", ""}, {"*.h"}, false, "", 1},
      {"-s text with blanks",
       {"-d", "DIR", "-p", "*.h", "-s", "a b  c"},
       {"*.h"},
       false,
       "a b  c",
       1},
      {"-t lowest", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "1"}, {"*.h"}, false, "x", 1},
      {"-t highest",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "1024"},
       {"*.h"},
       false,
       "x",
       1024},
      {"-t leading zero",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "016"},
       {"*.h"},
       false,
       "x",
       16},
      {"-t several leading zeros",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "00004"},
       {"*.h"},
       false,
       "x",
       4},
      {"-t highest with leading zeros",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "000001024"},
       {"*.h"},
       false,
       "x",
       1024},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The try sits inside the loop, so a case that is wrongly refused is reported under its own
    // name and the remaining cases still run.
    try {
      CmdParser p = parse(c.words);
      EXPECT_FALSE(p.helpRequested());
      EXPECT_EQ(p.path(), dir_);
      EXPECT_EQ(p.patters(), c.patterns);
      EXPECT_EQ(p.recursive(), c.recursive);
      EXPECT_EQ(p.toSearch(), c.text);
      EXPECT_EQ(p.getThreadNum(), c.threads);
    } catch (const std::exception& e) { ADD_FAILURE() << "threw: " << e.what(); }
  }
}

// The path is given back as typed: the trailing slash is not stripped and "." is not turned into
// an absolute path. Code that compares paths from path() has to allow for both spellings.
TEST_F(CmdParserTest, DirectoryWithTrailingSlashOrRelativeIsAccepted) {
  EXPECT_EQ(parse({"-d", dir_ + "/", "-p", "*", "-s", "x"}).path(), dir_ + "/");
  EXPECT_EQ(parse({"-d", ".", "-p", "*", "-s", "x"}).path(), ".");
}

// Covers words out of place, options missing or repeated, values missing, and values out of range
// or malformed. An option with a single value may not be repeated, even with the same value, as
// "-d DIR ... -d DIR" shows. For -t a sign, a blank or a trailing letter is refused, and leading
// zeros do not rescue a bad number: "0001025" is still above 1024 and is quoted as typed.
TEST_F(CmdParserTest, BadCommandLinesThrowNamingTheWord) {
  // Where the option letter alone would say too little, `named` holds a longer phrase. "missing
  // option -s: the text to search" is expected even when --all-texts, -E and --regex are given,
  // since those flags supply no text. "/dir: Is a directory" wants the path followed by the
  // system's error text.
  const std::vector<BadCase> cases = {
      {"no arguments", {}, "-d"},
      {"unknown word", {"-d", "DIR", "-p", "*.h", "-s", "x", "-q"}, "-q"},
      {"stray word before options", {"extra", "-d", "DIR", "-p", "*.h", "-s", "x"}, "extra"},
      {"help with other words", {"-h", "-d", "DIR", "-p", "*.h", "-s", "x"}, "-h"},
      {"--help with other words", {"-d", "DIR", "-p", "*.h", "-s", "x", "--help"}, "--help"},
      {"missing -d", {"-p", "*.h", "-s", "x"}, "-d"},
      {"missing -p", {"-d", "DIR", "-s", "x"}, "-p"},
      {"missing -s", {"-d", "DIR", "-p", "*.h"}, "missing option -s: the text to search"},
      {"missing -s with the flags of texts only",
       {"-d", "DIR", "-p", "*.h", "--all-texts", "-E", "--regex"},
       "missing option -s: the text to search"},
      {"-e value missing at the end", {"-d", "DIR", "-p", "*.h", "-e"}, "-e"},
      {"-f value missing at the end", {"-d", "DIR", "-p", "*.h", "-s", "x", "-f"}, "-f"},
      {"-f of a missing file", {"-d", "DIR", "-p", "*.h", "-f", "MISSING"}, "no/such/dir"},
      {"-f of a directory", {"-d", "DIR", "-p", "*.h", "-f", "DIR"}, "/dir: Is a directory"},
      {"-f of an empty name", {"-d", "DIR", "-p", "*.h", "-e", "x", "-f", ""}, "-f"},
      {"-s twice beside -e", {"-d", "DIR", "-p", "*.h", "-s", "x", "-e", "y", "-s", "z"}, "-s"},
      {"-p with no pattern before an option", {"-d", "DIR", "-p", "-s", "x"}, "-p"},
      {"-p with no pattern at the end", {"-d", "DIR", "-s", "x", "-p"}, "-p"},
      {"-p twice", {"-d", "DIR", "-p", "*.h", "-s", "x", "-p", "*.cpp"}, "-p"},
      {"-d twice", {"-d", "DIR", "-p", "*.h", "-s", "x", "-d", "DIR"}, "-d"},
      {"-s twice", {"-d", "DIR", "-p", "*.h", "-s", "x", "-s", "y"}, "-s"},
      {"-t twice", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "2", "-t", "3"}, "-t"},
      {"-d value missing at the end", {"-p", "*.h", "-s", "x", "-d"}, "-d"},
      {"-s value missing at the end", {"-d", "DIR", "-p", "*.h", "-s"}, "-s"},
      {"-t value missing at the end", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t"}, "-t"},
      {"-t 0", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "0"}, "0"},
      {"-t 1025", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "1025"}, "1025"},
      {"-t abc", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "abc"}, "abc"},
      {"-t -3", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "-3"}, "-3"},
      {"-t 3x", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "3x"}, "3x"},
      {"-t +3", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "+3"}, "+3"},
      {"-t empty", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", ""}, "thread"},
      {"-t huge",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "99999999999999999999"},
       "99999999999999999999"},
      {"-d of a missing path", {"-d", "MISSING", "-p", "*.h", "-s", "x"}, "no/such/dir"},
      {"-d of a regular file", {"-d", "FILE", "-p", "*.h", "-s", "x"}, "file.txt"},
      {"-d empty", {"-d", "", "-p", "*.h", "-s", "x"}, "directory"},
      {"-t zeros only", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "00000"}, "00000"},
      {"-t 1025 with leading zeros",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "0001025"},
       "0001025"},
      {"-t +0004", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "+0004"}, "+0004"},
      {"-t -0004", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", "-0004"}, "-0004"},
      {"-t leading blank", {"-d", "DIR", "-p", "*.h", "-s", "x", "-t", " 4"}, " 4"},
      {"-0 without -l", {"-d", "DIR", "-p", "*.h", "-s", "x", "-0"}, "option -0 needs -l"},
      {"-0 without -l, before the others", {"-0", "-d", "DIR", "-p", "*.h", "-s", "x"}, "-0"},
      {"--version with other words",
       {"--version", "-d", "DIR", "-p", "*.h", "-s", "x"},
       "--version"},
      {"--version twice", {"--version", "--version"}, "--version"},
      {"-h after -p ends the patterns and is refused",
       {"-d", "DIR", "-s", "x", "-p", "*.h", "-h"},
       "-h"},
      {"-p ended at once by a new option", {"-d", "DIR", "-s", "x", "-p", "-l"}, "-p"},
      {"long option with a value glued on",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--ordered=1"},
       "--ordered=1"},
  };
  expectRefused(cases);
}

// --io-depth takes digits as -t does, from 0 (none) to 4096; absent, the default.
TEST_F(CmdParserTest, IoDepthIsADecimalFromZeroTo4096) {
  // The value -2 lies outside the accepted range of 0 to 4096, so it can mark a refusal in the
  // same field as the expected depths.
  struct Case {
    std::vector<std::string> value;  // the words after "-d DIR -p *.h -s x"
    int depth;                       // expected; -2: the command line is refused
  };
  const Case cases[] = {
      {{}, CmdParser::kIoDepthNotGiven},
      {{"--io-depth", "0"}, 0},
      {{"--io-depth", "64"}, 64},
      {{"--io-depth", "0004"}, 4},
      {{"--io-depth", "4096"}, 4096},
      {{"--io-depth", "4097"}, -2},
      {{"--io-depth", "-1"}, -2},
      {{"--io-depth", "+8"}, -2},
      {{"--io-depth", "8x"}, -2},
      {{"--io-depth", ""}, -2},
      {{"--io-depth"}, -2},
      {{"--io-depth", "8", "--io-depth", "8"}, -2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"-d", "DIR", "-p", "*.h", "-s", "x"};
    words.insert(words.end(), c.value.begin(), c.value.end());
    // The six base words are present in each round, so more than six means the case added
    // something, and its last word then labels the round.
    SCOPED_TRACE(words.size() > 6 ? words.back() : std::string("absent"));
    try {
      CmdParser p = parse(words);
      // Also catches a command line accepted by mistake: its depth is compared with -2, which no
      // valid --io-depth value equals.
      EXPECT_EQ(p.ioDepth(), c.depth);
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // A refusal is right only for the rows marked -2; for the others this fails and shows the
      // message.
      EXPECT_EQ(c.depth, -2) << "refused: " << what;
      // Either wording will do: the option's name, or "I/O depth" for a message about the value.
      EXPECT_TRUE(what.find("--io-depth") != std::string::npos ||
                  what.find("I/O depth") != std::string::npos)
          << what;
    }
  }
}

// With -h or --help as the only word, the constructor returns normally although -d, -p and -s are
// missing, so a caller has to test helpRequested() before using the other values. The same word
// beside others is refused, as the table of bad command lines shows.
TEST_F(CmdParserTest, HelpAloneIsARequestNotAnError) {
  for (const char* word : {"-h", "--help"}) {
    SCOPED_TRACE(word);
    CmdParser p = parse({word});
    EXPECT_TRUE(p.helpRequested());
    EXPECT_FALSE(p.versionRequested());
  }
}

// Works as help does: accepted without the required options when it stands alone, refused when
// repeated or mixed with other words. The two requests are kept apart, so neither getter answers
// for the other.
TEST_F(CmdParserTest, VersionAloneIsARequestNotAnError) {
  CmdParser p = parse({"--version"});
  EXPECT_TRUE(p.versionRequested());
  EXPECT_FALSE(p.helpRequested());
}

// The switches beside the five values: which ones a command line sets.
struct Switches {
  // The order of these fields matters: the "all" row and the value built from the getters fill
  // them by position, so a swapped pair would compare the wrong switches. The false defaults let a
  // row name only the switches it sets.
  bool list = false, nul = false, icase = false, oneFs = false, ordered = false, noProgress = false;
  bool operator==(const Switches&) const = default;
};

// GoogleTest finds this operator by the argument's type and uses it to print both sides of a
// failed comparison by option name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Switches& s) {
  return os << "{-l " << s.list << ", -0 " << s.nul << ", -i " << s.icase << ", -x " << s.oneFs
            << ", --ordered " << s.ordered << ", --no-progress " << s.noProgress << "}";
}

struct SwitchCase {
  const char* name;
  std::vector<std::string> words;  // added to "-d DIR -p *.h -s x"
  Switches expected;
};

// Compares all six switches at once, so a word that sets its own switch and also disturbs another
// one fails. Short and long names must give the same result, repeating a switch is allowed, unlike
// repeating -d or -t, and -0 may come before the -l it needs.
TEST_F(CmdParserTest, SwitchesAreSetByTheirWordsAnywhere) {
  const std::vector<SwitchCase> cases = {
      {"none", {}, {}},
      {"-l", {"-l"}, {.list = true}},
      {"-l -0", {"-l", "-0"}, {.list = true, .nul = true}},
      {"-0 before -l", {"-0", "-r", "-l"}, {.list = true, .nul = true}},
      {"-i", {"-i"}, {.icase = true}},
      {"-x", {"-x"}, {.oneFs = true}},
      {"--one-file-system", {"--one-file-system"}, {.oneFs = true}},
      {"--ordered", {"--ordered"}, {.ordered = true}},
      {"--no-progress", {"--no-progress"}, {.noProgress = true}},
      {"long names",
       {"--files-with-matches", "--null", "--ignore-case"},
       {.list = true, .nul = true, .icase = true}},
      {"repeated",
       {"-i", "-i", "--ordered", "--ordered", "-x", "--one-file-system"},
       {.icase = true, .oneFs = true, .ordered = true}},
      {"all",
       {"--no-progress", "-l", "-x", "-0", "--ordered", "-i"},
       {true, true, true, true, true, true}},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words{"-d", "DIR", "-p", "*.h", "-s", "x"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    try {
      CmdParser p = parse(words);
      // Filled by position, so the getters have to follow the field order of Switches.
      Switches got{p.listOnly(),      p.nulTerminated(), p.ignoreCase(),
                   p.oneFileSystem(), p.ordered(),       p.noProgress()};
      EXPECT_EQ(got, c.expected);
      // The switches must leave the values given before them alone; a switch word taken as text or
      // as a pattern would show up here.
      EXPECT_EQ(p.patters(), std::vector<std::string>{"*.h"});
      EXPECT_EQ(p.toSearch(), "x");
    } catch (const std::exception& e) { ADD_FAILURE() << "threw: " << e.what(); }
  }
}

// Guards the list of words that stop -p. An option missing from that list would be swallowed as a
// pattern: "-p a.h b.h --stats" would give three patterns instead of two. A new option needs a row
// here, together with the value or partner it requires.
TEST_F(CmdParserTest, PatternListEndsAtEveryOptionWord) {
  // Each option word after the patterns, followed by what it needs to be valid.
  const std::vector<std::vector<std::string>> enders = {
      {"-d", "DIR"},
      {"-r"},
      {"-s", "x"},
      {"-t", "2"},
      {"-l"},
      {"-l", "-0"},
      {"-0", "-l"},
      {"-i"},
      {"-x"},
      {"--one-file-system"},
      {"--ordered"},
      {"--no-progress"},
      {"--files-with-matches"},
      {"--null", "-l"},
      {"--ignore-case"},
      {"--max-files", "3"},
      {"--timeout", "1"},
      {"--stats"},
      {"--json"},
      {"--io-depth", "8"},
      {"-e", "y"},
      {"-f", "FILE"},
      {"--all-texts"},
      {"-E"},
      {"--regex"},
  };
  for (const std::vector<std::string>& ender : enders) {
    SCOPED_TRACE(ender.front());
    // The patterns come first and the ender directly after them, so it is the ender that has to
    // close the list. With -d or -s in between, that option would close it and the row would prove
    // nothing.
    std::vector<std::string> words{"-p", "a.h", "b.h"};
    words.insert(words.end(), ender.begin(), ender.end());
    // Add whichever of -d and -s the ender did not give.
    if (ender.front() != "-d") words.insert(words.end(), {"-d", "DIR"});
    // Also added after -e and -f, which may stand beside a single -s.
    if (ender.front() != "-s") words.insert(words.end(), {"-s", "x"});
    try {
      CmdParser p = parse(words);
      EXPECT_EQ(p.patters(), (std::vector<std::string>{"a.h", "b.h"}));
    } catch (const std::exception& e) { ADD_FAILURE() << "threw: " << e.what(); }
  }
}

// The values of --max-files and --timeout at their edges, and the flags beside them.
TEST_F(CmdParserTest, LimitBudgetStatsAndJsonValues) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::vector<std::string> words;  // added to "-d DIR -p *.h -s x"
    // Expected 0 when --max-files is absent.
    unsigned long long maxFiles;
    // Expected nanoseconds, 0 when --timeout is absent. The option itself takes seconds with an
    // optional fraction, so "1.25" is 1,250,000,000.
    long long timeoutNs;
  };
  // The two finest timeouts fix the rounding. Digits past the ninth decimal are dropped, so
  // 0.1234567899 gives 123,456,789 and not ...790. A positive value below one nanosecond gives 1
  // instead of 0, because 0 is also what an absent --timeout yields. The largest timeout tried,
  // 10^6 seconds, is 10^15 nanoseconds and fits a 64-bit count.
  const std::vector<Case> cases = {
      {"neither", {}, 0, 0},
      {"--max-files 1", {"--max-files", "1"}, 1, 0},
      {"--max-files 10^18 with leading zeros",
       {"--max-files", "001000000000000000000"},
       1000000000000000000ULL,
       0},
      {"--timeout 2", {"--timeout", "2"}, 0, 2'000'000'000},
      {"--timeout 0.5", {"--timeout", "0.5"}, 0, 500'000'000},
      {"--timeout 1.25 and a limit", {"--timeout", "1.25", "--max-files", "10"}, 10, 1'250'000'000},
      {"--timeout 10^6", {"--timeout", "1000000"}, 0, 1'000'000'000'000'000},
      {"--timeout 1000000.000", {"--timeout", "1000000.000"}, 0, 1'000'000'000'000'000},
      {"--timeout below a nanosecond", {"--timeout", "0.0000000001"}, 0, 1},
      {"--timeout past nanoseconds", {"--timeout", "0.1234567899"}, 0, 123'456'789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words{"-d", "DIR", "-p", "*.h", "-s", "x"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    try {
      CmdParser p = parse(words);
      EXPECT_EQ(p.maxFiles(), c.maxFiles);
      EXPECT_EQ(p.timeout(), nanoseconds(c.timeoutNs));
      EXPECT_FALSE(p.stats());
      EXPECT_FALSE(p.json());
    } catch (const std::exception& e) { ADD_FAILURE() << "threw: " << e.what(); }
  }
  CmdParser p =
      parse({"-d", "DIR", "-p", "*.h", "-s", "x", "--stats", "--json", "--timeout", "0.50"});
  EXPECT_TRUE(p.stats());
  EXPECT_TRUE(p.json());
  // The text is kept as typed, with its last zero, although 0.50 and 0.5 are the same number of
  // nanoseconds.
  EXPECT_EQ(p.timeoutText(), "0.50");
}

// Sets the two families of getters side by side: path(), patters() and toSearch() only look, while
// getPath(), getPatterns() and getToSearch() give the value away. The looks have to come first
// here, since a hand-over leaves nothing behind to compare.
TEST_F(CmdParserTest, HandOverGettersGiveEachValueOnce) {
  CmdParser p = parse({"-d", "DIR", "-p", "*.h", "*.cpp", "-s", "needle"});
  // The read-only views leave the values in place.
  EXPECT_EQ(p.path(), dir_);
  EXPECT_EQ(p.patters().size(), 2u);
  EXPECT_EQ(p.toSearch(), "needle");

  std::string path = p.getPath();
  std::vector<std::string> patterns = p.getPatterns();
  std::string text = p.getToSearch();
  EXPECT_EQ(path, dir_);
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.h", "*.cpp"}));
  EXPECT_EQ(text, "needle");

  // The values have been moved out: a second hand-over yields nothing.
  std::string secondPath = p.getPath();
  std::vector<std::string> secondPatterns = p.getPatterns();
  std::string secondText = p.getToSearch();
  // A caller that needs a value twice must keep the first result: the second call does not fail,
  // it quietly returns an empty value.
  EXPECT_TRUE(secondPath.empty());
  EXPECT_TRUE(secondPatterns.empty());
  EXPECT_TRUE(secondText.empty());
  // The texts are a value of their own: the hand-over leaves them whole.
  EXPECT_EQ(p.texts(), std::vector<std::string>{"needle"});
}

// The texts of -s, -e and -f at their indexes, and the two flags about them. "T1" and
// "T2" stand for files holding "one\ntwo\n" and "three" (no newline at the end).
TEST_F(CmdParserTest, TextsTakeTheirIndexesFromTheCommandLine) {
  // Separate from the fixture's own directory, so the files of texts never lie inside the tree
  // that DIR names.
  swarmtest::ScratchDir files("cmdparser_texts");
  const std::string t1 = files.write("t1", "one\ntwo\n");
  const std::string t2 = files.write("t2", "three");
  struct Case {
    const char* name;
    std::vector<std::string> words;  // added to "-d DIR -p *.h"
    std::vector<std::string> texts;
    // Filled by -s only. It stays empty when the texts come from -e or -f, so code that wants the
    // full set has to read texts().
    std::string toSearch;
    bool regex;
    bool allTexts;
  };
  // The text of -s takes index 0 wherever it stands, and those of -e and -f follow in command-line
  // order. In "-f T2 -e m -f T1 -s x" that gives x, three, m, one, two. Equal texts are not
  // merged, since that would shift the indexes after them. An empty text counts as a text, while
  // an empty file contributes none and still satisfies the need for a text source.
  const std::vector<Case> cases = {
      {"-s alone", {"-s", "x"}, {"x"}, "x", false, false},
      {"-e alone", {"-e", "x"}, {"x"}, "", false, false},
      {"-s first wherever it stands",
       {"-e", "a", "-e", "b", "-s", "x", "-e", "c"},
       {"x", "a", "b", "c"},
       "x",
       false,
       false},
      {"-e and -f lines in command-line order",
       {"-f", "T2", "-e", "m", "-f", "T1", "-s", "x"},
       {"x", "three", "m", "one", "two"},
       "x",
       false,
       false},
      {"-e takes an option word", {"-e", "-s", "-e", "-p"}, {"-s", "-p"}, "", false, false},
      {"-e empty", {"-e", ""}, {""}, "", false, false},
      {"the same text twice is two texts",
       {"-e", "a", "-f", "T2", "-e", "a", "-f", "T2"},
       {"a", "three", "a", "three"},
       "",
       false,
       false},
      {"-E and --all-texts", {"-E", "-e", "a.b", "--all-texts"}, {"a.b"}, "", true, true},
      {"--regex repeated", {"--regex", "-s", "", "--regex"}, {""}, "", true, false},
      {"-f of an empty file only: no text", {"-f", "/dev/null"}, {}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words{"-d", "DIR", "-p", "*.h"};
    // T1 and T2 are replaced here because their paths belong to this test alone; DIR is left for
    // expand() to handle inside parse().
    for (const std::string& w : c.words) words.push_back(w == "T1" ? t1 : w == "T2" ? t2 : w);
    try {
      CmdParser p = parse(words);
      EXPECT_EQ(p.texts(), c.texts);
      EXPECT_EQ(p.toSearch(), c.toSearch);
      EXPECT_EQ(p.regex(), c.regex);
      EXPECT_EQ(p.allTexts(), c.allTexts);
      EXPECT_EQ(p.patters(), std::vector<std::string>{"*.h"});
    } catch (const std::exception& e) { ADD_FAILURE() << "threw: " << e.what(); }
  }
}

// A -f file's lines are its bytes between newlines: nothing is trimmed or dropped.
TEST_F(CmdParserTest, FileLinesKeepEveryByte) {
  swarmtest::ScratchDir files("cmdparser_lines");
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> texts;
  };
  // A newline ends a line and does not start another, so "a\nb\n" and "a\nb" both give two texts
  // and "\n" gives one empty text. The row with NUL bytes passes explicit lengths, because a
  // std::string built from a plain literal stops at the first NUL: its six bytes are a, NUL, b,
  // newline, NUL, newline, which make the texts "a NUL b" and a lone NUL.
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"one newline: one empty text", "\n", {""}},
      {"last line with a newline", "a\nb\n", {"a", "b"}},
      {"last line without a newline counts", "a\nb", {"a", "b"}},
      {"empty lines between", "a\n\n\nb\n", {"a", "", "", "b"}},
      {"CR before the newline is kept", "a\r\nb\r\n\r", {"a\r", "b\r", "\r"}},
      {"NUL bytes are bytes of the text",
       std::string("a\0b\n\0\n", 6),
       {std::string("a\0b", 3), std::string(1, '\0')}},
      {"blanks are kept", " a \n\t\n", {" a ", "\t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses the same file name, so the content is written and parsed within the round;
    // the expected texts hold only while a write replaces what the last one left.
    const std::string path = files.write("texts", c.content);
    try {
      EXPECT_EQ(parse({"-d", "DIR", "-p", "*", "-f", path}).texts(), c.texts);
    } catch (const std::exception& e) { ADD_FAILURE() << "threw: " << e.what(); }
  }
}

// A file of 100,000 lines, longer than one read, gives every line in order.
TEST_F(CmdParserTest, FileOfManyLinesGivesEveryLine) {
  swarmtest::ScratchDir files("cmdparser_many");
  std::string content;
  std::vector<std::string> expected;
  // The lines add up to 988,890 bytes: 500,000 for "word" and the newline, and 488,890 digits. The
  // numbers make each line different, so one that is lost, doubled or cut where two reads meet
  // changes the result.
  for (int i = 0; i < 100000; ++i) {
    expected.push_back("word" + std::to_string(i));
    content += expected.back() + "\n";
  }
  const std::string path = files.write("many", content);
  CmdParser p = parse({"-d", "DIR", "-p", "*", "-e", "first", "-f", path});
  // Has to stop the test on a mismatch: the comparison below walks 100,000 entries from begin() +
  // 1 and would run past the end of a shorter list. The extra one is the -e text.
  ASSERT_EQ(p.texts().size(), expected.size() + 1);
  EXPECT_EQ(p.texts().front(), "first");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p.texts().begin() + 1));
}

// "-f -" reads standard input to its end, in its place among the texts.
TEST_F(CmdParserTest, FileDashReadsStandardInput) {
  swarmtest::ScratchDir files("cmdparser_stdin");
  const std::string path = files.write("in", "from\nstdin");
  // Keeps a second descriptor for the real standard input so it can be put back, since descriptor
  // 0 is shared by the whole test process.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // Standard input was open when it was duplicated above, so `in` is a different descriptor, and
  // closing it afterwards leaves the redirected descriptor 0 open.
  ASSERT_EQ(::dup2(in, STDIN_FILENO), STDIN_FILENO);
  ::close(in);
  // Declared outside the try so that the comparison can wait until standard input has been
  // restored.
  std::vector<std::string> texts;
  // Catching here keeps a refused command line from leaving the test before the two calls that
  // restore standard input.
  try {
    texts = parse({"-d", "DIR", "-p", "*", "-e", "a", "-f", "-", "-e", "b"}).texts();
  } catch (const std::exception& e) { ADD_FAILURE() << "threw: " << e.what(); }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // The two lines from standard input land between "a" and "b", in the place of "-f -", and the
  // second counts although no newline ends it.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "from", "stdin", "b"}));
}

}  // namespace

// The index's options: --index with --index-dir in a search, and the two commands on
// the stores, which take only their own words.
TEST_F(CmdParserTest, IndexOptionsAndCommands) {
  // Without --index the directory getter yields an empty string, so index() is what tells whether
  // an index was asked for.
  CmdParser plain = parse({"-d", "DIR", "-p", "*.h", "-s", "x"});
  EXPECT_FALSE(plain.index());
  EXPECT_EQ(plain.indexDir(), "");
  CmdParser indexed =
      parse({"-d", "DIR", "-p", "*.h", "*.c", "--index", "--index-dir", "/x", "-s", "y"});
  EXPECT_TRUE(indexed.index());
  EXPECT_EQ(indexed.indexDir(), "/x");
  EXPECT_EQ(indexed.patters(), (std::vector<std::string>{"*.h", "*.c"}));
  // --index as the last word has to close the pattern list, as the other option words do.
  EXPECT_EQ(parse({"-d", "DIR", "-s", "x", "-p", "*.h", "--index"}).patters(),
            std::vector<std::string>{"*.h"});

  // Accepted without -d, -p and -s, which a search requires. --index-dir may accompany either
  // command without --index, although a search refuses it on its own.
  CmdParser info = parse({"--index-info"});
  EXPECT_TRUE(info.indexInfoRequested());
  EXPECT_EQ(parse({"--index-info", "--index-dir", "/s"}).indexDir(), "/s");
  // Dropping needs -d to say which tree's store is meant, but no patterns and no text.
  CmdParser drop = parse({"--index-drop", "-d", "DIR", "--index-dir", "/s"});
  EXPECT_TRUE(drop.indexDropRequested());
  EXPECT_FALSE(drop.indexInfoRequested());
  EXPECT_EQ(drop.path(), dir_);
  // The store of a tree that is gone is dropped by its path.
  EXPECT_EQ(parse({"--index-drop", "-d", "MISSING"}).path(), root_ + "/no/such/dir");

  // The commands and a search do not mix in either direction: --index-info is refused among search
  // options, and -r is refused beside --index-drop. A dropped tree may be missing from disk, but
  // its path may not be empty or left out.
  const std::vector<BadCase> bad = {
      {"--index-dir without --index",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--index-dir", "/s"},
       "--index"},
      {"--index-dir twice",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--index", "--index-dir", "/s", "--index-dir", "/t"},
       "--index-dir"},
      {"--index-dir empty",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--index", "--index-dir", ""},
       "--index-dir"},
      {"--index-info inside a search",
       {"-d", "DIR", "-p", "*.h", "-s", "x", "--index-info"},
       "--index-info"},
      {"--index-info with a search word", {"--index-info", "-d", "DIR"}, "-d"},
      {"--index-drop without -d", {"--index-drop"}, "-d"},
      {"--index-drop of an empty path", {"--index-drop", "-d", ""}, "-d"},
      {"--index-drop with a search word", {"--index-drop", "-d", "DIR", "-r"}, "-r"},
  };
  expectRefused(bad);
}
