#include "executive/StopNote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

Results::Entry entry(bool isError, std::string text, bool hasPath) {
  Results::Entry e;
  e.isError = isError;
  e.text = std::move(text);
  e.hasPath = hasPath;
  if (hasPath) e.path = "/tree/f";
  return e;
}

// Only an error entry without a path whose text begins with one of the two notes
// says why the search ended early: the program then writes no note of its own.
TEST(StopNoteTest, TellsTheNotesApartFromOtherEntries) {
  struct Case {
    const char* what;
    Results::Entry e;
    bool says;
  };
  const Case cases[] = {
      {"the walk stopped", entry(true, "the walk stopped: Too many open files", false), true},
      {"the search stopped", entry(true, "the search stopped: Cannot allocate memory", false),
       true},
      {"a file's error with the same words",
       entry(true, "the search stopped: Input/output error", true), false},
      {"a match whose path begins so", entry(false, "the walk stopped: x", false), false},
      {"the words further on", entry(true, "I/O error: the walk stopped: ", false), false},
      {"another error", entry(true, "Permission denied", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StopNote::saysWhyStopped(c.e), c.says);
  }
}

TEST(StopNoteTest, TheOutOfMemoryNoteIsOneOfThem) {
  const Results::Entry e = StopNote::outOfMemory();
  EXPECT_TRUE(StopNote::saysWhyStopped(e));
  EXPECT_EQ(e.line(), "the search stopped: Cannot allocate memory");
}

}  // namespace
