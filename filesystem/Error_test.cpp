/*
 * Checks how a failure becomes the text a person reads, and how it travels as a report entry. The
 * first tests compare errorText and Error::message with the C library's own strings, so no wording
 * of the system is fixed here. The report tests then send entries through IReport to two small
 * sinks: one receives finished lines, the other copies an entry's separate parts.
 */
#include "filesystem/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "interfaces/ISave.h"

namespace {

using FileSystem::Error;

TEST(ErrorTextTest, GivesTheSystemsDescription) {
  // 0 and 99999 cover the two ends: a number that is no failure, and one the system has no name
  // for, whose text has to be built.
  for (int err : {ENOENT, EACCES, EIO, 0, 99999}) {
    EXPECT_EQ(FileSystem::errorText(err), std::strerror(err)) << "errno " << err;
  }
}

// The text and the path joined by ": ", the text alone without a path; an empty
// path is a path (a source may hand one out).
TEST(ErrorTest, MessageJoinsTheTextAndThePath) {
  struct Case {
    const char* name;
    Error error;
    std::string expected;
  };
  // The hand-made errors leave code at 0, since message() reads only text, path and hasPath. The
  // third case has a path but no flag, which shows that the flag decides and not whether the path
  // is empty.
  const Case cases[] = {
      {"with a path", Error{"Input/output error", "/d/f.txt", true},
       "Input/output error: /d/f.txt"},
      {"without a path", Error{"Input/output error", "", false}, "Input/output error"},
      {"a path not marked as one", Error{"Input/output error", "/d/f.txt", false},
       "Input/output error"},
      {"an empty path", Error{"Input/output error", "", true}, "Input/output error: "},
      {"from errno with a path", Error::ofErrno(ENOENT, "x"),
       std::strerror(ENOENT) + std::string(": x")},
      {"from errno alone", Error::ofErrno(EACCES), std::strerror(EACCES)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.expected) << c.name;
}

// A sink that keeps strings only gets each entry's line: the strings the producers
// gave it before they reported kinds, positions dropped.
class Lines : public ISave {
 public:
  void save(std::string& item) override { items.push_back(item); }
  std::vector<std::string> items;
};

TEST(ReportTest, APlainSinkGetsEachKindsLine) {
  using Report::Entry;
  using Report::Kind;
  struct Case {
    const char* name;
    Entry entry;
    std::string expected;
  };
  const Case cases[] = {
      {"a match", Entry::match("/d/f.txt", 3), "/d/f.txt"},
      {"a file error", Entry{Kind::fileError, EIO, "Input/output error", "/d/f.txt", 3},
       "Input/output error: /d/f.txt"},
      {"an exception's description", Entry{Kind::fileError, 0, "boom", "/d/f.txt", 3},
       "boom: /d/f.txt"},
      {"a directory error", Entry{Kind::directoryError, EIO, "Input/output error", "/d", 9},
       "Input/output error: /d"},
      {"an empty path", Entry{Kind::fileError, EIO, "Input/output error", "", 0},
       "Input/output error: "},
      {"the walk stopped", Entry{Kind::walkStopped, 0, "sink full", {}, 4},
       "the walk stopped: sink full"},
      {"the search stopped",
       Entry{Kind::searchStopped, ENOMEM, "Cannot allocate memory", {}, Report::kNoPosition},
       "the search stopped: Cannot allocate memory"},
      {"a searcher's failure", Entry{Kind::searcherFailed, 0, "boom", {}, Report::kNoPosition},
       "boom"},
  };
  // Each case gets a fresh sink, so comparing the whole vector also proves that one report saves
  // exactly one line.
  for (const Case& c : cases) {
    Lines sink;
    static_cast<IReport&>(sink).report(c.entry);
    EXPECT_EQ(sink.items, std::vector<std::string>{c.expected}) << c.name;
  }
}

// An error reported through reportError keeps its kind, number, parts and position.
TEST(ReportTest, ReportErrorKeepsTheParts) {
  // The starting values differ from what is expected below, so a sink that was never called fails
  // the checks. The strings are copied because the entry is only borrowed for the call.
  struct Parts : IReport {
    void report(const Report::Entry& e) override {
      kind = e.kind;
      code = e.error;
      text = e.text;
      path = e.path;
      position = e.position;
    }
    Report::Kind kind = Report::Kind::match;
    int code = 0;
    std::string text, path;
    std::uint64_t position = 0;
  } sink;
  FileSystem::reportError(sink, Report::Kind::directoryError, Error::ofErrno(EIO, "/d"), 12);
  EXPECT_EQ(sink.kind, Report::Kind::directoryError);
  EXPECT_EQ(sink.code, EIO);
  EXPECT_EQ(sink.text, FileSystem::errorText(EIO));
  EXPECT_EQ(sink.path, "/d");
  EXPECT_EQ(sink.position, 12u);
}

}  // namespace
