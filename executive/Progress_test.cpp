// The progress line: when it appears, what it says, how it is cut to the terminal's
// width and how it is erased, with an injected clock, width and output.

#include "executive/Progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Progress::Counts;

// A comma goes before a digit when the number of digits left is a multiple of three: 12345 gets it
// with "345" left, while 999 gets none because nothing precedes its first digit. The last case is
// the largest 64-bit value.
TEST(ProgressTest, CountsGetAThousandsSeparator) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {120431, "120,431"},
      {1000000, "1,000,000"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(Progress::withThousands(n), text) << n;
}

struct RenderCase {
  const char* name;
  Counts counts;
  std::chrono::milliseconds elapsed;
  size_t width;
  std::string expected;
};

// The full line is 59 bytes long. Width 60 leaves room for all of it, while width 59 allows 58
// bytes and drops the final "s". Widths 1 and 0 both leave no room, and the 0 case also guards
// against the unsigned subtraction of one wrapping round to a huge number. 4299 ms makes 42
// tenths, shown as 4.2, and long runs stay in seconds.
TEST(ProgressTest, LineSaysTheCountsAndTheTimeWithinTheWidth) {
  const std::string full = "search: 120,431 found, 118,002 searched, 37 matching, 4.2 s";
  const std::vector<RenderCase> cases = {
      {"a typical line", {120431, 118002, 37}, 4200ms, 200, full},
      {"tenths are cut, not rounded", {120431, 118002, 37}, 4299ms, 200, full},
      {"exactly one column to spare", {120431, 118002, 37}, 4200ms, full.size() + 1, full},
      {"one column short",
       {120431, 118002, 37},
       4200ms,
       full.size(),
       full.substr(0, full.size() - 1)},
      {"narrow terminal", {120431, 118002, 37}, 4200ms, 20, "search: 120,431 fou"},
      {"one column", {1, 1, 1}, 1000ms, 1, ""},
      {"no columns", {1, 1, 1}, 1000ms, 0, ""},
      {"zero counts, whole seconds",
       {0, 0, 0},
       1000ms,
       80,
       "search: 0 found, 0 searched, 0 matching, 1.0 s"},
      {"long run", {5, 4, 3}, 3725400ms, 80, "search: 5 found, 4 searched, 3 matching, 3725.4 s"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Progress::renderLine(c.counts, c.elapsed, c.width), c.expected);
  }
}

// A line driven by a clock that the test moves by hand.
class ProgressLineTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read its fields at each call, so a test steers the line
  // by assigning to them, and the line must not outlive the fixture. The clock is also read during
  // construction, so the value of `now` at this call is the start of the search.
  Progress::Line make(Progress::Style style = Progress::Style::ansi) {
    return Progress::Line([this] { return counts; }, [this] { return now; },
                          [this] { return width; },
                          [this](const std::string& text) { written.push_back(text); }, style);
  }

  Counts counts{3, 2, 1};
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  size_t width = 80;
  // One element for each call of the write callback, so the tests check how often the terminal is
  // written to as well as the text.
  std::vector<std::string> written;
};

TEST_F(ProgressLineTest, NothingBeforeTheFirstSecondThenRewrittenInPlace) {
  Progress::Line line = make();
  line.tick();
  // One millisecond short of kDelay; the step of 1 ms further down reaches exactly 1000 ms, which
  // is enough to draw.
  now += 999ms;
  line.tick();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(written.empty()) << written.front();
  EXPECT_FALSE(line.shown());
  line.erase();
  EXPECT_TRUE(written.empty()) << "erased a line never drawn";

  now += 1ms;
  line.tick();
  counts = {120431, 118002, 37};
  // Elapsed time counts from construction and not from the last tick: 1000 + 3200 ms gives the 4.2
  // s expected below.
  now += 3200ms;
  line.tick();
  EXPECT_TRUE(line.shown());
  line.erase();
  EXPECT_FALSE(line.shown());
  // A second erase finds nothing shown and writes nothing, which is why the list below has three
  // elements and not four.
  line.erase();
  EXPECT_EQ(written, (std::vector<std::string>{
                         "\rsearch: 3 found, 2 searched, 1 matching, 1.0 s\x1b[K",
                         "\rsearch: 120,431 found, 118,002 searched, 37 matching, 4.2 s\x1b[K",
                         "\r\x1b[K",
                     }));
}

TEST_F(ProgressLineTest, WidthIsAskedAtEveryTickAndUnknownMeansEighty) {
  Progress::Line line = make();
  now += 1500ms;
  // Width 12 leaves 11 bytes, "search: 3 f", with the escape sequence added after the cut and so
  // not counted.
  width = 12;
  line.tick();
  width = 0;
  counts = {1000000000, 1000000000, 1000000000};
  line.tick();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "\rsearch: 3 f\x1b[K");
  const std::string wide = Progress::renderLine(counts, 1500ms, 1000);
  // Makes sure that the line really is too long; otherwise the comparison below would not show any
  // cut.
  ASSERT_GT(wide.size(), 79u);
  std::string expected = "\r";  // not "\r" + string: GCC 12 -O3 warns (-Wrestrict)
  expected.append(wide, 0, 79).append("\x1b[K");
  EXPECT_EQ(written[1], expected);
}

// A terminal without escape sequences: the line is rewritten with spaces over what a
// longer line left, and erased with spaces; no byte of an escape sequence is written.
TEST_F(ProgressLineTest, PlainTerminalGetsNoEscapeSequences) {
  Progress::Line line = make(Progress::Style::plain);
  now += 1000ms;
  counts = {120431, 118002, 37};
  line.tick();
  // Smaller counts shorten the line from 59 to 46 bytes, so the second tick has to cover the 13
  // left over with spaces.
  counts = {3, 2, 1};
  now += 200ms;
  line.tick();
  line.erase();
  const std::string first = "search: 120,431 found, 118,002 searched, 37 matching, 1.0 s";
  const std::string second = "search: 3 found, 2 searched, 1 matching, 1.2 s";
  std::string secondDrawn = "\r";
  secondDrawn.append(second).append(first.size() - second.size(), ' ');
  std::string erased = "\r";
  // Only the 46 bytes of the second line are blanked, since the padding has already cleared the
  // rest. The final "\r" brings the cursor back to the start.
  erased.append(second.size(), ' ').append("\r");
  std::string firstDrawn = "\r";
  firstDrawn.append(first);
  EXPECT_EQ(written, (std::vector<std::string>{firstDrawn, secondDrawn, erased}));
  for (const std::string& w : written) EXPECT_EQ(w.find('\x1b'), std::string::npos);
}

// A null and an empty TERM are separate cases because the pointer has to be tested before its
// first character is read.
TEST(ProgressStyle, DumbOrMissingTerminalIsPlain) {
  EXPECT_EQ(Progress::styleFor(nullptr), Progress::Style::plain);
  EXPECT_EQ(Progress::styleFor(""), Progress::Style::plain);
  EXPECT_EQ(Progress::styleFor("dumb"), Progress::Style::plain);
  EXPECT_EQ(Progress::styleFor("xterm-256color"), Progress::Style::ansi);
}

}  // namespace
