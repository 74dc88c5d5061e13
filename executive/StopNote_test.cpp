/*
 * Checks that an entry's kind, not its wording, decides whether it tells of an early stop: a table
 * of entries, some with look-alike texts, goes through saysWhyStopped, and so does the entry
 * outOfMemory builds.
 */
#include "executive/StopNote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using Kind = Report::Kind;

// Marks every kind but match as an error, so a fileError row with a stop note's words can be told
// apart only by its kind.
Results::Entry entry(Kind kind, std::string text, bool hasPath) {
  Results::Entry e;
  e.kind = kind;
  e.isError = kind != Kind::match;
  e.text = std::move(text);
  e.hasPath = hasPath;
  if (hasPath) e.path = "/tree/f";
  return e;
}

// Only an entry of the two stop kinds says why the search ended early, whatever other
// entries' texts say: the program then writes no note of its own.
TEST(StopNoteTest, TellsTheNotesApartFromOtherEntries) {
  struct Case {
    const char* what;
    Results::Entry e;
    bool says;
  };
  const Case cases[] = {
      {"the walk stopped", entry(Kind::walkStopped, "the walk stopped: Too many open files", false),
       true},
      {"the search stopped",
       entry(Kind::searchStopped, "the search stopped: Cannot allocate memory", false), true},
      {"a file's error with the same words",
       entry(Kind::fileError, "the search stopped: Input/output error", true), false},
      {"a match whose path begins so", entry(Kind::match, "the walk stopped: x", false), false},
      {"a directory's error with the same words",
       entry(Kind::directoryError, "the walk stopped: x", false), false},
      {"a searcher that failed", entry(Kind::searcherFailed, "boom", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StopNote::saysWhyStopped(c.e), c.says);
  }
}

TEST(StopNoteTest, TheOutOfMemoryNoteIsOneOfThem) {
  const Results::Entry e = StopNote::outOfMemory();
  EXPECT_TRUE(StopNote::saysWhyStopped(e));
  // outOfMemory sets no path, so line() is expected to give the text alone, ending in glibc's
  // English words for ENOMEM.
  EXPECT_EQ(e.line(), "the search stopped: Cannot allocate memory");
}

}  // namespace
