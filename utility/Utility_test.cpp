// Exact bytes of the console helpers on standard output and standard error.

#include "utility/Utility.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Points std::cout and std::cerr at the given buffers for its lifetime and puts the
// original buffers back when it goes, so that gtest's own output is never captured.
class Redirect {
 public:
  // rdbuf(p) installs p and returns the buffer it replaced, so each initializer redirects its
  // stream and saves the old buffer in one step.
  Redirect(std::streambuf* out, std::streambuf* err)
      : oldOut_(std::cout.rdbuf(out)), oldErr_(std::cerr.rdbuf(err)) {}
  // Runs on every way out of the scope, including an exception from a helper. The buffers passed
  // in are not owned and must outlive this object.
  ~Redirect() {
    std::cout.rdbuf(oldOut_);
    std::cerr.rdbuf(oldErr_);
  }
  // A copy would put the old buffers back when it died, ending the redirection while the first
  // object was still alive.
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

// One row of the table below. Both streams are given, so text sent to the wrong one fails on both.
struct HelperCase {
  const char* name;
  std::function<void()> call;
  std::string expectedOut;
  std::string expectedErr;
};

TEST(HelperOutput, WritesExactlyTheExpectedBytesOnEachStream) {
  // Widths 0 and -5 both give "T\n\n": the title's line end, then that of an empty underline.
  const std::vector<HelperCase> cases = {
      {"showMsg with line end", [] { MyUtil::showMsg("hello"); }, "hello\n", ""},
      {"showMsg empty with line end", [] { MyUtil::showMsg("", true); }, "\n", ""},
      {"showMsg without line end", [] { MyUtil::showMsg("abc", false); }, "abc", ""},
      {"showMsg joined onto one line",
       [] {
         MyUtil::showMsg("abc", false);
         MyUtil::showMsg("def", true);
       },
       "abcdef\n", ""},
      {"showMsg keeps text as passed", [] { MyUtil::showMsg("  a\tb  "); }, "  a\tb  \n", ""},
      {"showErr with line end", [] { MyUtil::showErr("bad word"); }, "", "bad word\n"},
      {"showErr without line end", [] { MyUtil::showErr("bad", false); }, "", "bad"},
      {"showTitle default", [] { MyUtil::showTitle("Errors"); },
       "Errors\n" + std::string(20, '=') + "\n", ""},
      {"showTitle underline longer than title",
       [] { MyUtil::showTitle("Matching Files", '=', 20); },
       "Matching Files\n" + std::string(20, '=') + "\n", ""},
      {"showTitle underline shorter than title", [] { MyUtil::showTitle("Files Found", '-', 10); },
       "Files Found\n----------\n", ""},
      {"showTitle width 1", [] { MyUtil::showTitle("T", '*', 1); }, "T\n*\n", ""},
      {"showTitle width 0", [] { MyUtil::showTitle("T", '-', 0); }, "T\n\n", ""},
      {"showTitle negative width", [] { MyUtil::showTitle("T", '-', -5); }, "T\n\n", ""},
      {"showTitle empty title", [] { MyUtil::showTitle("", '#', 3); }, "\n###\n", ""},
      {"showNewline default", [] { MyUtil::showNewline(); }, "\n", ""},
      {"showNewline 0", [] { MyUtil::showNewline(0); }, "", ""},
      {"showNewline -3", [] { MyUtil::showNewline(-3); }, "", ""},
      {"showNewline 3", [] { MyUtil::showNewline(3); }, "\n\n\n", ""},
  };
  for (const HelperCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    {
      // The inner block ends the redirection before the checks, whose failure messages gtest
      // prints on standard output.
      Redirect redirect(out.rdbuf(), err.rdbuf());
      c.call();
    }
    EXPECT_EQ(out.str(), c.expectedOut);
    EXPECT_EQ(err.str(), c.expectedErr);
  }
}

// A line end flushes its stream; text without a line end stays buffered.
TEST(HelperOutput, LineEndFlushesAndNoLineEndDoesNot) {
  // std::endl flushes the stream, which reaches the buffer's virtual sync(), so syncs counts
  // flushes. This works for std::cout only: std::cerr is unit-buffered and syncs after each
  // insertion even without a line end.
  struct FlushCounter : std::stringbuf {
    int syncs = 0;
    int sync() override {
      ++syncs;
      return std::stringbuf::sync();
    }
  } counter;
  // Recorded while redirected, checked once the real buffers are back.
  int afterNoEnd, afterMsg, afterTitle, afterNewlines;
  {
    Redirect redirect(&counter, &counter);
    MyUtil::showMsg("a", false);
    afterNoEnd = counter.syncs;
    MyUtil::showMsg("b", true);
    afterMsg = counter.syncs;
    MyUtil::showTitle("t", '=', 2);
    afterTitle = counter.syncs;
    MyUtil::showNewline(2);
    afterNewlines = counter.syncs;
  }
  // The counts are running totals: showMsg adds 1, showTitle 2 (title and underline),
  // showNewline(2) another 2, giving 0, 1, 3, 5.
  EXPECT_EQ(afterNoEnd, 0);
  EXPECT_EQ(afterMsg, 1);
  EXPECT_EQ(afterTitle, 3);
  EXPECT_EQ(afterNewlines, 5);
  EXPECT_EQ(counter.str(), "ab\nt\n==\n\n\n");
}

}  // namespace
