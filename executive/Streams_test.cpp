#include "executive/Streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

namespace {

const std::string kFailureLine =
    "search: cannot write the report to standard output: No space left on device\n";

// std::cout as a test found it: its buffer and a good state, whatever a Stdout did.
class StdoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    old_ = std::cout.rdbuf();
  }
  void TearDown() override {
    std::cout.clear();
    std::cout.rdbuf(old_);
  }

  // Two writes, each flushed, through a Stdout over `fd`: what each flush said and
  // what standard error got.
  struct TwoFlushes {
    Streams::Written first, second;
    std::string err;
  };
  static TwoFlushes writeTwice(int fd) {
    TwoFlushes got{};
    ::testing::internal::CaptureStderr();
    {
      Streams::Stdout out(fd);
      std::cout << "one\n";
      got.first = out.flush();
      std::cout << "two\n";
      got.second = out.flush();
    }
    got.err = ::testing::internal::GetCapturedStderr();
    return got;
  }

  std::streambuf* old_ = nullptr;
};

// A failed write is said once however often the output is flushed after it; a
// reader that went away is no failure and is not said.
TEST_F(StdoutTest, AFailureIsToldOnceAndAGoneReaderNever) {
  using Streams::Written;
  struct Case {
    const char* what;
    int (*open)(int fds[2]);  // the descriptor written to; fds[] for any pipe made
    Written first, second;
    std::string err;
  };
  const Case cases[] = {
      {"a pipe being read",
       [](int fds[2]) { return ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0 ? fds[1] : -1; },
       Written::ok, Written::ok, ""},
      {"a pipe whose reader went away",
       [](int fds[2]) {
         if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
         ::close(fds[0]);
         fds[0] = -1;
         return fds[1];
       },
       Written::readerGone, Written::readerGone, ""},
      {"a full device",
       [](int fds[2]) { return fds[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       Written::failed, Written::failed, kFailureLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2] = {-1, -1};
    const int fd = c.open(fds);
    ASSERT_GE(fd, 0);
    const TwoFlushes got = writeTwice(fd);
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.second, c.second);
    EXPECT_EQ(got.err, c.err);
    for (int f : fds)
      if (f >= 0) ::close(f);
    std::cout.clear();
  }
}

TEST_F(StdoutTest, WritesThroughItsDescriptorAndGivesStdoutBackAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  {
    Streams::Stdout out(fds[1]);
    EXPECT_NE(std::cout.rdbuf(), old_);
    std::cout << "held until the end";
  }
  EXPECT_EQ(std::cout.rdbuf(), old_);
  char buf[64];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "held until the end");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
