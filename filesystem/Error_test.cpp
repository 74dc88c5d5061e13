#include "filesystem/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using FileSystem::Error;

TEST(ErrorTextTest, GivesTheSystemsDescription) {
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

}  // namespace
