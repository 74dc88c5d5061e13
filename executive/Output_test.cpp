/*
 * Drives FdBuffer through a std::ostream over real descriptors: a pipe whose reading end the test
 * inspects, and /dev/full, which refuses data. The tests look at when bytes arrive, and at how the
 * stream state and the stored error tell a gone reader, a discard and a failing device apart.
 */
#include "executive/Output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>

namespace {

// Reads what is in the pipe's reading end now.
std::string drainPipe(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the default action the signal would end the test process before write could return
    // EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeTest, WritesWhenFlushedAndWhatDoesNotFitAtOnce) {
  Output::FdBuffer buffer(fds_[1], 8);
  std::ostream out(&buffer);
  out << "abc";
  EXPECT_EQ(drainPipe(fds_[0]), "");
  out.flush();
  EXPECT_EQ(drainPipe(fds_[0]), "abc");
  // 13 bytes against a capacity of 8 go out without a flush.
  out << "0123456789xyz";  // larger than the buffer
  EXPECT_EQ(drainPipe(fds_[0]), "0123456789xyz");
  EXPECT_TRUE(out.good());
  EXPECT_EQ(buffer.error(), 0);
  EXPECT_FALSE(buffer.readerGoneNow());
}

TEST_F(PipeTest, AReaderThatWentAwayIsToldApart) {
  Output::FdBuffer buffer(fds_[1]);
  std::ostream out(&buffer);
  ::close(fds_[0]);
  // Marks the end as closed so that TearDown does not close the number a second time.
  fds_[0] = -1;
  // Asked before anything is written, so the answer can come only from poll and not from a stored
  // error.
  EXPECT_TRUE(buffer.readerGoneNow());
  out << "line\n";
  out.flush();
  EXPECT_FALSE(out.good());
  EXPECT_TRUE(buffer.readerGone());
  EXPECT_EQ(buffer.error(), EPIPE);
}

TEST_F(PipeTest, DiscardWritesNothingMore) {
  Output::FdBuffer buffer(fds_[1]);
  std::ostream out(&buffer);
  out << "held";
  buffer.discard();
  out << "more";
  out.flush();
  EXPECT_TRUE(out.good());
  EXPECT_EQ(drainPipe(fds_[0]), "");
}

TEST(OutputTest, AFullDeviceIsAFailureNotAGoneReader) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The inner scope destroys the buffer, whose destructor drains it, while the descriptor is
    // still open.
    Output::FdBuffer buffer(fd);
    std::ostream out(&buffer);
    out << "x";
    out.flush();
    EXPECT_FALSE(out.good());
    EXPECT_EQ(buffer.error(), ENOSPC);
    EXPECT_FALSE(buffer.readerGone());
    EXPECT_FALSE(buffer.readerGoneNow());
  }
  ::close(fd);
}

}  // namespace
