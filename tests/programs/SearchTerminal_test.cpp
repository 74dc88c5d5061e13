// The search program's progress line, end to end: shown on a terminal once the
// search has run for a second, rewritten in place within the terminal's width,
// erased before the report and before a streamed line on the same terminal; absent
// with --no-progress and when standard error is a pipe. The slow tree is a sparse
// file of a tebibyte: reading it takes far longer than any test, and cutting it to
// length 0 ends its search at once, so each case ends the search itself when it has
// seen what it waits for.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/ProgramRun.h"

namespace {

using ::testing::Contains;

const std::string kSearch = SEARCH_BIN;

struct TerminalRun {
  std::string terminal;  // everything written to the terminal (standard error, and
                         // standard output when it shares it)
  std::string out;       // standard output, a pipe (empty when it shares the terminal)
  int exitCode = -1;
  bool timedOut = false;
};

// Runs search with `args`, standard error on a pseudo-terminal `columns` wide
// (output post-processing off, so the bytes arrive as written) and standard output
// on a pipe, or on the same terminal when `outputOnTerminal`. `onTerminal` is called
// with all terminal output so far after each read of it, and once after `quietAfter`
// without any.
TerminalRun runOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                          const std::function<void(const std::string&)>& onTerminal,
                          std::chrono::milliseconds quietAfter, bool outputOnTerminal = false) {
  std::vector<std::string> words{kSearch};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  struct winsize ws {};
  ws.ws_col = columns;
  ws.ws_row = 24;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) fail("openpty");
  struct termios tio;
  if (::tcgetattr(slave, &tio) != 0) fail("tcgetattr");
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (::tcsetattr(slave, TCSANOW, &tio) != 0) fail("tcsetattr");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe");

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
        ::dup2(outputOnTerminal ? slave : outPipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(slave, STDERR_FILENO) < 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(outPipe[1]);

  TerminalRun r;
  const swarmtest::Deadline deadline;
  int fds[2] = {master, outPipe[0]};
  std::string* into[2] = {&r.terminal, &r.out};
  auto lastTerminalOutput = std::chrono::steady_clock::now();
  bool quietReported = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (deadline.passed()) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {fds[i], POLLIN, 0};
    const int n = ::poll(p, 2, 50);
    if (n < 0 && errno != EINTR) fail("poll");
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, static_cast<size_t>(got));
        if (i == 0) {
          lastTerminalOutput = std::chrono::steady_clock::now();
          onTerminal(r.terminal);
        }
      } else if (got == 0 || errno != EINTR) {
        // EIO on the terminal: the child has closed its last descriptor of it.
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (!quietReported && std::chrono::steady_clock::now() - lastTerminalOutput > quietAfter) {
      quietReported = true;
      onTerminal(r.terminal);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

// The tree lives in /dev/shm: a hole in a tmpfs file reads as zeros without taking
// memory, where a disk file system would fill the page cache at reading speed.
class SlowTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/search-slow.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no scratch directory in /dev/shm";
    dir_ = tmpl;
    big_ = dir_ + "/big.txt";
    int fd = ::open(big_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    if (::truncate(big_.c_str(), kSize) != 0)
      GTEST_SKIP() << "no sparse file of 1 TiB in /dev/shm: " << std::strerror(errno);
  }
  void TearDown() override {
    if (!big_.empty()) ::unlink(big_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  static constexpr off_t kSize = off_t{1} << 40;

  // Ends the search: the file is read to its new end at once.
  void cut() { ASSERT_EQ(::truncate(big_.c_str(), 0), 0) << std::strerror(errno); }

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"-d", dir_, "-p", "*.txt", "-s", "needle"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  const std::string kReport =
      "Matching Files\n" + std::string(20, '=') + "\n\nErrors\n" + std::string(20, '=') + "\n\n";
  std::string dir_;
  std::string big_;
};

// The pieces of terminal output, each begun by a carriage return.
std::vector<std::string> redraws(const std::string& terminal) {
  std::vector<std::string> pieces;
  for (size_t at = terminal.find('\r'); at != std::string::npos;) {
    size_t next = terminal.find('\r', at + 1);
    pieces.push_back(terminal.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  return pieces;
}

TEST_F(SlowTree, ProgressLineIsShownOnATerminalAndErasedBeforeTheReport) {
  constexpr unsigned short kColumns = 40;
  // "search: 1 found, 1 searched, 0 matching, 1.0 s" cut to 39 columns.
  const std::string kLast = "search: 1 found, 1 searched, 0 matching";
  bool cutDone = false;
  const auto started = std::chrono::steady_clock::now();
  TerminalRun r = runOnTerminal(
      args(), kColumns,
      [&](const std::string& terminal) {
        // Wait for two drawings, so that the rewriting in place is seen too, the
        // last of them after the file was handed to a searcher.
        const std::vector<std::string> drawn = redraws(terminal);
        if (!cutDone && drawn.size() >= 2 && drawn.back() == "\r" + kLast + "\x1b[K") {
          cut();
          cutDone = true;
        }
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(r.timedOut);
  EXPECT_TRUE(cutDone);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kReport);

  const std::vector<std::string> pieces = redraws(r.terminal);
  ASSERT_GE(pieces.size(), 3u) << r.terminal;
  // Before the walk has queued the file, and before a searcher took it, the counts
  // are lower; how soon each comes is up to the scheduler.
  const std::set<std::string> lines = {
      "search: 0 found, 0 searched, 0 matching",
      "search: 1 found, 0 searched, 0 matching",
      kLast,
  };
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), "\r" + kLast + "\x1b[K"), pieces.end());
  EXPECT_EQ(r.terminal.substr(0, 1), "\r") << "something before the first line";
  EXPECT_EQ(pieces.back(), "\r\x1b[K") << "the line was not erased last";
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    SCOPED_TRACE(pieces[i]);
    const std::string& p = pieces[i];
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p.substr(p.size() - 3), "\x1b[K");
    const std::string line = p.substr(1, p.size() - 4);
    EXPECT_LT(line.size(), size_t{kColumns}) << "the line would wrap";
    EXPECT_EQ(lines.count(line), 1u);
  }
}

TEST_F(SlowTree, NoProgressLineWithNoProgressOrWhenStandardErrorIsAPipe) {
  // On a terminal with --no-progress: cut once the program has been quiet on it for
  // a second and a half, past the moment the line would have appeared.
  bool cutDone = false;
  TerminalRun quiet = runOnTerminal(
      args({"--no-progress"}), 80,
      [&](const std::string&) {
        if (!cutDone) {
          cut();
          cutDone = true;
        }
      },
      std::chrono::milliseconds(1500));
  ASSERT_FALSE(quiet.timedOut);
  EXPECT_EQ(quiet.terminal, "");
  EXPECT_EQ(quiet.out, kReport);
  EXPECT_EQ(quiet.exitCode, 0);

  // Standard error a pipe.
  ASSERT_EQ(::truncate(big_.c_str(), kSize), 0);
  std::thread cutter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cut();
  });
  RunResult piped = runProgram(kSearch, args());
  cutter.join();
  ASSERT_FALSE(piped.timedOut);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, kReport);
  EXPECT_EQ(piped.exitCode, 0);
}

// The rows a terminal shows after `bytes`, written with output post-processing off:
// "\r" goes to the first column, "\n" down a row in the same column, "ESC[K" clears
// from the cursor to the end of the row, any other byte is put at the cursor, which
// moves right. Rows do not wrap.
std::vector<std::string> screenRows(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      if (rows[row].size() > col) rows[row].resize(col);
      i += 2;
    } else {
      if (rows[row].size() < col) rows[row].resize(col, ' ');
      if (rows[row].size() == col) rows[row].push_back(c);
      else rows[row][col] = c;
      ++col;
    }
  }
  return rows;
}

// Standard output and standard error on one terminal: the match the search streams
// after the progress line was drawn comes on a row of its own, the line erased first
// and drawn again after it. The tree holds a sparse file of a tebibyte on each side
// of the matching file (one pattern each, so that the walk yields them in that
// order): the one before holds the match back until the line is on the terminal and
// the test cuts it; the one after keeps the search running past the match until the
// test cuts it too.
class SlowTreeAroundAMatch : public SlowTree {
 protected:
  void SetUp() override {
    SlowTree::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    match_ = dir_ + "/match.hit";
    late_ = dir_ + "/late.tail";
    int fd = ::open(match_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "the needle\n", 11), 11);
    ::close(fd);
    fd = ::open(late_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    ASSERT_EQ(::truncate(late_.c_str(), kSize), 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (!late_.empty()) ::unlink(late_.c_str());
    if (!match_.empty()) ::unlink(match_.c_str());
    SlowTree::TearDown();
  }

  void cutLate() { ASSERT_EQ(::truncate(late_.c_str(), 0), 0) << std::strerror(errno); }

  std::string match_;
  std::string late_;
};

TEST_F(SlowTreeAroundAMatch, StreamedMatchOnASharedTerminalComesAfterTheLineIsErased) {
  const std::string kMatchLine =
      "{\"type\":\"match\",\"path\":{\"text\":\"" + dir_ + "/match.hit\"}}";
  bool firstCut = false, lateCut = false;
  TerminalRun r = runOnTerminal(
      {"-d", dir_, "-p", "*.txt", "*.hit", "*.tail", "-s", "needle", "--json", "--ordered"}, 200,
      [&](const std::string& terminal) {
        if (!firstCut && terminal.find("\rsearch: ") != std::string::npos) {
          cut();
          firstCut = true;
        }
        if (firstCut && !lateCut && terminal.find("\"match\"") != std::string::npos) {
          cutLate();
          lateCut = true;
        }
      },
      std::chrono::seconds(30), true);
  // What the terminal showed last, for a failure's message.
  const std::string tail =
      r.terminal.substr(r.terminal.size() - std::min<size_t>(r.terminal.size(), 600));
  ASSERT_FALSE(r.timedOut) << tail;
  ASSERT_TRUE(lateCut) << tail;
  EXPECT_EQ(r.exitCode, 0);

  const size_t at = r.terminal.find(kMatchLine);
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_GE(at, 4u);
  EXPECT_EQ(r.terminal.substr(at - 4, 4), "\r\x1b[K") << "the line was not erased before the match";
  EXPECT_THAT(screenRows(r.terminal), Contains(kMatchLine)) << "no row shows the match alone";
  // Drawn again below the match, while the search went on.
  const std::string rest = r.terminal.substr(at + kMatchLine.size());
  EXPECT_EQ(rest.rfind("\n\rsearch: ", 0), 0u) << rest.substr(0, 200);
}

}  // namespace
