#pragma once

// What the reliability tests share beyond tests/support: a whole-pipeline run
// (finder, Conveyor, SeekerSwarm) with a source that counts every path handed to a
// worker, bounded by the hang limit, and the same run as the unprivileged user in a
// child process. Everything here lives in an anonymous namespace: each test program
// has its own copy. Call from one thread.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conveyor/Conveyor.h"
#include "interfaces/IGet.h"
#include "seekerswarm/SeekerSwarm.h"
#include "tests/support/Deadline.h"
#include "tests/support/FakeFeed.h"
#include "tests/support/Fakes.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/Sorted.h"
#include "tests/support/Unprivileged.h"

namespace {

using swarmtest::CountingFeed;
using swarmtest::CountingSource;
using swarmtest::kNobody;
using swarmtest::ScratchDir;
using swarmtest::sorted;
using swarmtest::writeAll;
using swarmtest::writeFile;

[[noreturn]] inline void fatal(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fatal(what);
}

inline void makeDir(const std::string& path, mode_t mode = 0755) {
  check(::mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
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
  // Set: the workers see the Conveyor's jobs and split the files these settings
  // split; unset: they see a plain source.
  std::optional<FileSystem::RangeSettings> ranges;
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
  // With ranges, the workers take leases of the Conveyor's (and share its jobs);
  // without, the plain loop.
  CountingFeed feed(conveyor, opt.onHandOut);
  CountingSource plain(&conveyor, opt.onHandOut);
  IGet* source = opt.ranges ? static_cast<IGet*>(&feed) : &plain;
  FileResultRepo results;
  FileResultRepo errors;
  SeekerSwarm swarm(text, source, &results, opt.workers);
  swarm.setErrorOut(&errors);
  if (opt.ranges) swarm.setRangeSettings(*opt.ranges);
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
  out.handedOut = opt.ranges ? feed.handedOut() : plain.handedOut();
  out.emptyGets = opt.ranges ? feed.emptyGets() : plain.emptyGets();
  return out;
}

// runPipeline on a thread of its own; a run that does not end within the hang
// limit ends the test program, since a hung worker cannot be stopped.
inline RunOutcome runWithDeadline(const RunOptions& opt, const std::string& label) {
  RunOutcome out;
  swarmtest::finishWithin("pipeline run '" + label + "'", [&] { out = runPipeline(opt); });
  return out;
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

// Runs the pipeline in a child as uid/gid 65534 when the process is root (otherwise
// as its own user, which is already unprivileged), after checking that the child can
// reach the directory holding `opt.root`. A child that dies or hangs fails the run.
inline ChildRun runPipelineAsNobody(const RunOptions& opt) {
  swarmtest::ChildOutcome child = swarmtest::runAsNobody(
      [&](std::string& report) {
        // The start directory itself may be one the case makes unreadable.
        const std::string parent = opt.root.substr(0, opt.root.find_last_of('/') + 1);
        if (!parent.empty() && ::access(parent.c_str(), X_OK) != 0)
          throw swarmtest::CannotRun("uid 65534 cannot reach the fixture under " + opt.root);
        report = serialize(runPipeline(opt));
        return 0;
      },
      swarmtest::WhenNotRoot::runAsSelf);
  ChildRun run;
  if (!child.ran()) {
    run.skipReason = child.skipReason;
  } else if (child.exited && child.exitCode == 0) {
    run.outcome = deserialize(child.report);
  } else {
    throw std::runtime_error(
        "the unprivileged pipeline run failed: " +
        (child.failure.empty() ? "exit code " + std::to_string(child.exitCode) : child.failure));
  }
  return run;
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
