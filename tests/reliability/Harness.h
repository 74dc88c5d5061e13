#pragma once

// What the reliability tests share: scratch trees that remove themselves (however
// deep or locked), a whole-pipeline run (finder, Conveyor, SeekerSwarm) with a
// source that counts every path handed to a worker, a deadline that turns a hang
// into a failure, and a way to run a pipeline as an unprivileged user in a child
// process. Everything here lives in an anonymous namespace: each test program has
// its own copy.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conveyor/Conveyor.h"
#include "interfaces/IGet.h"
#include "seekerswarm/SeekerSwarm.h"

namespace {

// Hang deadline for one pipeline run. Generous: it only turns a hang into a failure.
constexpr int kRunDeadlineSeconds = 120;
// The unprivileged user that permission cases run as.
constexpr uid_t kNobody = 65534;
// Exit codes of a child that could not set up its case (the test is skipped).
constexpr int kChildCannotDropPrivileges = 77;
constexpr int kChildCannotReachFixture = 78;

[[noreturn]] inline void fatal(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fatal(what);
}

// Removes the entry `name` of the directory `parentFd` and everything below it,
// without following symbolic links and without building long paths. Directories
// are made accessible first, so locked fixtures go too. Directories deeper than
// `kMaxOpenLevels` are moved up under `topFd` first and removed from there, so at
// most that many descriptors are open at once.
inline void removeEntryAt(int parentFd, const std::string& name, int topFd, int level);

constexpr int kMaxOpenLevels = 200;

inline void removeDirectoryContents(int dirFd, int topFd, int level) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  static int moved = 0;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        level + 1 >= kMaxOpenLevels) {
      std::string flat = ".deep-" + std::to_string(::getpid()) + "-" + std::to_string(++moved);
      if (::renameat(dirFd, n.c_str(), topFd, flat.c_str()) == 0) {
        removeEntryAt(topFd, flat, topFd, 1);
        continue;
      }
    }
    removeEntryAt(dirFd, n, topFd, level + 1);
  }
}

inline void removeEntryAt(int parentFd, const std::string& name, int topFd, int level) {
  struct stat st;
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parentFd, name.c_str(), 0);
    return;
  }
  ::fchmodat(parentFd, name.c_str(), 0700, 0);
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    removeDirectoryContents(fd, topFd < 0 ? fd : topFd, level);
    ::close(fd);
  }
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// A fresh directory made with mkdtemp under $TMPDIR (or /tmp), mode 0755 so that
// the unprivileged user can reach it; removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/swarm-reliability-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    check(::mkdtemp(buf.data()) != nullptr, "mkdtemp " + tmpl);
    path_ = buf.data();
    check(::chmod(path_.c_str(), 0755) == 0, "chmod " + path_);
  }
  ~ScratchDir() {
    int top = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0) {
      removeDirectoryContents(top, top, 0);
      ::close(top);
    }
    ::rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` below the scratch directory.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void makeDir(const std::string& path, mode_t mode = 0755) {
  check(::mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

inline void writeAll(int fd, const std::string& content, const std::string& what) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    check(n > 0, "write " + what);
    done += static_cast<size_t>(n);
  }
}

// Creates (or replaces) the file at `path` holding `content`, with `mode`.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "create " + path);
  writeAll(fd, content, path);
  check(::fchmod(fd, mode) == 0, "fchmod " + path);
  ::close(fd);
}

inline void appendFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  check(fd >= 0, "open for append " + path);
  writeAll(fd, content, path);
  ::close(fd);
}

// Gives the tree at `path` (not following links) to `uid`/`gid`.
inline void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  check(::lchown(path.c_str(), uid, gid) == 0, "lchown " + path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  check(d != nullptr, "opendir " + path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& n : names) chownTree(path + "/" + n, uid, gid);
}

// Wraps the pipeline's source and counts what it hands out; optionally runs a hook
// on each path just before a worker gets it (the hook may change the file). Any
// number of workers may call it at once; the hook must allow concurrent calls.
class CountingSource : public IGet {
 public:
  CountingSource(IGet* inner, std::function<void(const std::string&)> hook)
      : inner_(inner), hook_(std::move(hook)) {}

  bool hasMore() override { return inner_->hasMore(); }

  std::string get() override {
    std::string path = inner_->get();
    {
      std::lock_guard<std::mutex> lock(mtx_);
      if (path.empty())
        ++emptyGets_;
      else
        ++handedOut_[path];
    }
    if (hook_ && !path.empty()) hook_(path);
    return path;
  }

  std::map<std::string, int> handedOut() {
    std::lock_guard<std::mutex> lock(mtx_);
    return handedOut_;
  }
  size_t emptyGets() {
    std::lock_guard<std::mutex> lock(mtx_);
    return emptyGets_;
  }

 private:
  IGet* inner_;
  std::function<void(const std::string&)> hook_;
  std::mutex mtx_;
  std::map<std::string, int> handedOut_;
  size_t emptyGets_ = 0;
};

struct RunOptions {
  std::string root;
  std::vector<std::string> patterns{"*.txt"};
  std::string text;
  int workers = 4;
  bool recursive = true;
  Sifter::SearchType order = Sifter::bfs;
  // Wait for the whole walk before any worker starts (the walk runs ahead);
  // otherwise the workers start at once and wait on the walk.
  bool walkFirst = false;
  // Called for each path just before a worker gets it.
  std::function<void(const std::string&)> onHandOut;
};

struct RunOutcome {
  std::vector<std::string> matches;  // in the order reported
  std::vector<std::string> errors;
  std::map<std::string, int> handedOut;  // path -> times handed to a worker
  size_t emptyGets = 0;                  // gets that lost the race for the last path
};

// One whole-pipeline search on the calling thread.
inline RunOutcome runPipeline(const RunOptions& opt) {
  std::string root = opt.root;
  std::vector<std::string> patterns = opt.patterns;
  std::string text = opt.text;
  Conveyor conveyor(root, patterns, opt.recursive, opt.order);
  CountingSource source(&conveyor, opt.onHandOut);
  FileResultRepo results;
  FileResultRepo errors;
  SeekerSwarm swarm(text, &source, &results, opt.workers);
  swarm.setErrorOut(&errors);
  // As the search program does: the walk reports into the same error list.
  conveyor.setErrorOut(&errors);
  conveyor.startBuild();
  if (opt.walkFirst) conveyor.waitForFinish();
  swarm.startSearch();
  swarm.waitForFinish();
  conveyor.waitForFinish();
  RunOutcome out;
  out.matches = results.getFileList();
  out.errors = errors.getFileList();
  out.handedOut = source.handedOut();
  out.emptyGets = source.emptyGets();
  return out;
}

// runPipeline on a thread of its own; a run that does not end within the deadline
// is a hang: the test program reports it and exits with a failure, since a hung
// worker cannot be stopped.
inline RunOutcome runWithDeadline(const RunOptions& opt, const std::string& label) {
  std::promise<RunOutcome> done;
  std::future<RunOutcome> result = done.get_future();
  std::thread runner([&] {
    try {
      done.set_value(runPipeline(opt));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  if (result.wait_for(std::chrono::seconds(kRunDeadlineSeconds)) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: pipeline run '%s' did not end within %d s\n", label.c_str(),
                 kRunDeadlineSeconds);
    std::fflush(stderr);
    std::_Exit(3);
  }
  runner.join();
  return result.get();
}

// ---------------------------------------------------------------------------
// Running a pipeline as the unprivileged user, in a child process.

inline void putRecord(std::string& buf, char kind, const std::string& s) {
  buf.push_back(kind);
  buf.append(s);
  buf.push_back('\0');
}

inline std::string serialize(const RunOutcome& out) {
  std::string buf;
  for (const std::string& m : out.matches) putRecord(buf, 'M', m);
  for (const std::string& e : out.errors) putRecord(buf, 'E', e);
  for (const auto& [path, n] : out.handedOut)
    for (int i = 0; i < n; ++i) putRecord(buf, 'H', path);
  return buf;
}

inline RunOutcome deserialize(const std::string& buf) {
  RunOutcome out;
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos) break;
    char kind = buf[pos];
    std::string s = buf.substr(pos + 1, end - pos - 1);
    if (kind == 'M') out.matches.push_back(s);
    if (kind == 'E') out.errors.push_back(s);
    if (kind == 'H') ++out.handedOut[s];
    pos = end + 1;
  }
  return out;
}

// Outcome of a child run: nothing when the case cannot be set up here (the reason
// is in `skipReason`).
struct ChildRun {
  std::optional<RunOutcome> outcome;
  std::string skipReason;
};

// Forks; the child drops to uid/gid 65534 with no supplementary groups when it is
// root (otherwise it keeps its own user, which is already unprivileged), checks
// that it can reach the directory holding `opt.root`, runs the pipeline under an alarm, and sends
// the outcome back through a pipe. A child that dies or hangs fails the run. Call it while the
// process has no other threads.
inline ChildRun runPipelineAsNobody(const RunOptions& opt) {
  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  ::fflush(nullptr);
  pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(kChildCannotDropPrivileges);
    }
    // The start directory itself may be one the case makes unreadable.
    std::string parent = opt.root.substr(0, opt.root.find_last_of('/') + 1);
    if (!parent.empty() && ::access(parent.c_str(), X_OK) != 0) ::_exit(kChildCannotReachFixture);
    ::alarm(kRunDeadlineSeconds);
    std::string buf;
    try {
      buf = serialize(runPipeline(opt));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ::_exit(2);
    }
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fds[1], buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCannotDropPrivileges) {
    run.skipReason = "cannot switch to uid 65534";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCannotReachFixture) {
    run.skipReason = "uid 65534 cannot reach the fixture under " + opt.root;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.outcome = deserialize(buf);
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    throw std::runtime_error("HANG: the unprivileged pipeline run did not end within " +
                             std::to_string(kRunDeadlineSeconds) + " s");
  } else {
    throw std::runtime_error("the unprivileged pipeline run failed, wait status " +
                             std::to_string(status));
  }
  return run;
}

// Sorted copy, for comparing sets of paths.
inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A path for messages: bytes that would garble a log line are escaped.
inline std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace
