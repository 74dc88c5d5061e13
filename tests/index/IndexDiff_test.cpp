// search --index against the plain search on one tree that changes between queries:
// every query's output and exit status must be the same with and without the index.
// The tree, its changes and the queries come from one seed, printed at the start and
// with every failure; SWARM_INDEX_SEED=<seed> replays it.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ProgramCopy.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using swarmtest::ScratchDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultSteps = 800;
#else
constexpr int kDefaultSteps = 3000;
#endif

const std::vector<std::string> kWords = {
    "apple",  "Banana",  "cherry", "delta",  "echo",   "foxtrot", "golf",
    "hotel",  "india",   "juliet", "kilo",   "lima",   "mike",    "november",
    "oscar",  "papa",    "quebec", "romeo",  "sierra", "tango",   "uniform",
    "victor", "whiskey", "xray",   "yankee", "zulu",   "ab",      "c"};
const std::vector<std::string> kExtensions = {".txt", ".c", ".h", ".log"};

struct Outcome {
  std::string out;
  int status = -1;  // the exit code, or -1 when killed
};

// How the searches run: as the unprivileged user when we are root (so that a file
// made unreadable is unreadable to it), then from a copy of the program that user
// can reach, whose libraries are found through LD_LIBRARY_PATH.
struct RunAs {
  bool dropUser = false;
  std::string program = SEARCH_BIN;
  std::string libDir;  // empty: the run path the build wrote
};

// The exit codes of a child that did not start the program.
constexpr int kNotSetUp = 126;
constexpr int kNotStarted = 127;

// The search program in a child as `as` says, standard output to a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& outPath, const RunAs& as)
      : outPath_(outPath) {
    std::vector<std::string> words{as.program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (as.libDir.empty() || std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
    if (!as.libDir.empty()) env.push_back("LD_LIBRARY_PATH=" + as.libDir);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int err = ::open("/dev/null", O_WRONLY);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(kNotSetUp);
      if (as.dropUser && !swarmtest::dropToNobody()) ::_exit(kNotSetUp);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(kNotStarted);
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  Outcome wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = swarmtest::readFile(outPath_);
    return r;
  }

 private:
  std::string outPath_;
  pid_t pid_ = -1;
};

// Files of the tree mapped shared and written through their mapping, as a program that
// keeps a file mapped does: the first store to a clean page moves the file's times,
// later ones while the page is dirty do not. Each mapping keeps its descriptor, so that
// a store stays within the file's size now (past it, a store faults).
class Mappings {
 public:
  Mappings() = default;
  Mappings(const Mappings&) = delete;
  Mappings& operator=(const Mappings&) = delete;
  ~Mappings() { clear(); }

  void clear() {
    while (!maps_.empty()) drop(maps_.size() - 1);
  }

  size_t count() const { return maps_.size(); }

  // Maps the file at `path` (up to a page); false when it cannot be.
  bool map(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      ::close(fd);
      return false;
    }
    const size_t size = std::min<size_t>(static_cast<size_t>(st.st_size), 4096);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    if (maps_.size() == kMost) drop(0);
    maps_.push_back({static_cast<char*>(p), size, fd});
    return true;
  }

  // Writes `word` at `at` of the mapping `i`, as far as the file still reaches.
  void store(size_t i, size_t at, const std::string& word) {
    const Mapped& m = maps_[i];
    struct stat st {};
    if (::fstat(m.fd, &st) != 0) return;
    const size_t end = std::min(m.size, static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
    for (size_t k = 0; k < word.size() && at + k < end; ++k) m.bytes[at + k] = word[k];
  }

 private:
  struct Mapped {
    char* bytes;
    size_t size;
    int fd;
  };
  static constexpr size_t kMost = 4;
  std::vector<Mapped> maps_;

  void drop(size_t i) {
    ::munmap(maps_[i].bytes, maps_[i].size);
    ::close(maps_[i].fd);
    maps_.erase(maps_.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

class IndexDiff : public ::testing::Test {
 protected:
  // The tree lies in `top`, on the scratch folder's file system unless a test mounts
  // another there first.
  void makeTree(const std::string& top) {
    const char* s = std::getenv("SWARM_INDEX_SEED");
    seed_ = s != nullptr ? std::strtoull(s, nullptr, 10) : std::random_device{}();
    const char* n = std::getenv("SWARM_INDEX_STEPS");
    steps_ = n != nullptr ? std::atoi(n) : kDefaultSteps;
    std::cout << "IndexDiff seed: " << seed_ << " (SWARM_INDEX_SEED=" << seed_
              << " replays it), steps: " << steps_ << std::endl;
    rng_.seed(seed_);
    as_.dropUser = ::geteuid() == 0;
    if (as_.dropUser) {
      // The build tree may be closed to that user (a clone in a private folder).
      copy_ = std::make_unique<swarmtest::ProgramCopy>(SEARCH_BIN);
      as_.program = copy_->program;
      as_.libDir = copy_->libDir;
    }
    root_ = top + "/tree";
    fs::create_directories(root_);
    ::chmod(top.c_str(), 0755);
    store_ = work_.mkdir("store");
    if (as_.dropUser) {
      // The store's folder belongs to the user the searches run as; so does the
      // tree's top, so that a subtree may be replaced... by us, as root, anyway.
      ASSERT_EQ(::chown(store_.c_str(), swarmtest::kNobody, swarmtest::kNobody), 0);
      ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    }
    for (int d = 0; d < 30; ++d) {
      dirs_.push_back(randomDirName(d));
      fs::create_directories(root_ + "/" + dirs_.back());
    }
    for (int i = 0; i < 2500; ++i) newFile();
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string randomDirName(int d) {
    // Two levels: some directories below others.
    if (d >= 10) return dirs_[pick(10)] + "/s" + std::to_string(d);
    return "d" + std::to_string(d);
  }

  std::string content() {
    std::string c;
    const size_t n = pick(40);
    for (size_t i = 0; i < n; ++i) {
      c += kWords[pick(kWords.size())];
      c += chance(0.2) ? "\n" : " ";
    }
    return c;
  }

  std::string randomFile() {
    const std::string dir = dirs_[pick(dirs_.size())];
    return dir + "/f" + std::to_string(pick(200)) + kExtensions[pick(kExtensions.size())];
  }

  bool isRegular(const std::string& rel) const {
    struct stat st {};
    return !rel.empty() && ::lstat((root_ + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // Any existing regular file of the tree, or empty.
  std::string existingFile() {
    for (int tries = 0; tries < 20; ++tries) {
      const std::string f = randomFile();
      if (isRegular(f)) return f;
    }
    return {};
  }

  void newFile() {
    const std::string f = randomFile();
    std::error_code ec;
    fs::create_directories(fs::path(root_ + "/" + f).parent_path(), ec);
    fs::remove(root_ + "/" + f, ec);
    try {
      swarmtest::writeFile(root_ + "/" + f, content());
      recentFile_ = f;
    } catch (const std::exception&) {
      // A directory of that name: skip.
    }
  }

  // A word written over the bytes of the regular file at `path`, its size kept.
  void rewriteSameSize(const std::string& path) {
    std::string c = swarmtest::readFile(path);
    if (c.empty()) return;
    const std::string w = kWords[pick(kWords.size())];
    recentWord_ = w;
    const size_t at = pick(c.size());
    for (size_t i = 0; i < w.size() && at + i < c.size(); ++i) c[at + i] = w[i];
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      if (::pwrite(fd, c.data(), c.size(), 0) < 0) ADD_FAILURE() << "pwrite";
      ::close(fd);
    }
  }

  void change() {
    // Half the time the file written last: a change within a timestamp tick of the last
    // write, or of the search that recorded it.
    const std::string rel = chance(0.5) && isRegular(recentFile_) ? recentFile_ : existingFile();
    const std::string path = root_ + "/" + rel;
    std::error_code ec;
    switch (pick(14)) {
      case 0:  // the same size, at once (within one timestamp tick of the last write)
        if (!rel.empty()) rewriteSameSize(path);
        break;
      case 1: {  // changed, then its mtime set back (touch -r)
        if (rel.empty()) break;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) break;
        swarmtest::writeFile(path, content(), st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        break;
      }
      case 2: {  // append
        if (rel.empty()) break;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
          const std::string w = " " + kWords[pick(kWords.size())];
          if (::write(fd, w.data(), w.size()) < 0) ADD_FAILURE() << "append";
          ::close(fd);
        }
        break;
      }
      case 3:  // truncate
        if (!rel.empty()) ::truncate(path.c_str(), static_cast<off_t>(pick(20)));
        break;
      case 4:  // delete
        if (!rel.empty()) ::unlink(path.c_str());
        break;
      case 5: {  // rename over another file
        const std::string other = existingFile();
        if (!rel.empty() && !other.empty()) ::rename(path.c_str(), (root_ + "/" + other).c_str());
        break;
      }
      case 6:  // a new file in an old directory
        newFile();
        break;
      case 7: {  // a directory renamed, or removed
        const std::string d = dirs_[pick(dirs_.size())];
        if (chance(0.5)) {
          const std::string to = d + "r" + std::to_string(pick(1000));
          if (::rename((root_ + "/" + d).c_str(), (root_ + "/" + to).c_str()) == 0) {
            for (std::string& x : dirs_)
              if (x == d || x.rfind(d + "/", 0) == 0) x = to + x.substr(d.size());
          }
        } else {
          fs::remove_all(root_ + "/" + d, ec);
          fs::create_directories(root_ + "/" + d, ec);
        }
        break;
      }
      case 8: {  // a subtree replaced by another with the same names
        const std::string d = dirs_[pick(dirs_.size())];
        const std::string from = root_ + "/" + d;
        const std::string aside = work_.path() + "/aside";
        fs::remove_all(aside, ec);
        fs::create_directories(aside, ec);
        for (const auto& e : fs::directory_iterator(from, ec)) {
          if (e.is_regular_file(ec) && !e.is_symlink(ec))
            swarmtest::writeFile(aside + "/" + e.path().filename().string(), content());
        }
        fs::remove_all(from, ec);
        fs::rename(aside, from, ec);
        break;
      }
      case 9:  // chmod: unreadable, or readable again
        if (!rel.empty()) ::chmod(path.c_str(), chance(0.5) ? 0000 : 0644);
        break;
      case 10:  // replaced by a symbolic link or a FIFO
        if (!rel.empty()) {
          ::unlink(path.c_str());
          if (chance(0.5)) {
            if (::symlink("/etc/hostname", path.c_str()) != 0) ADD_FAILURE() << "symlink";
          } else {
            ::mkfifo(path.c_str(), 0644);
          }
        }
        break;
      case 11: {  // one of the store's files truncated or overwritten with garbage
        std::vector<fs::path> files;  // the store is a few SQLite files, *.db and *.db.N
        for (const auto& e : fs::directory_iterator(store_, ec)) {
          const std::string name = e.path().filename().string();
          const std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : name;
          if (name.find(".db") != std::string::npos && tail != "-wal" && tail != "-shm")
            files.push_back(e.path());
        }
        if (files.empty()) break;
        std::sort(files.begin(), files.end());
        const fs::path& f = files[pick(files.size())];
        if (chance(0.5))
          fs::resize_file(f, fs::file_size(f, ec) / 2, ec);
        else
          swarmtest::writeFile(f.string(), std::string(4096 + pick(8192), 'z'), 0600);
        if (as_.dropUser) ::chown(f.c_str(), swarmtest::kNobody, swarmtest::kNobody);
        break;
      }
      case 12: {  // an indexed search killed with SIGKILL at a random moment of its run
        Child c(indexedArgs(queryArgs(kWords[pick(kWords.size())], false, false, 4)),
                work_.path() + "/killed.out", as_);
        ::usleep(static_cast<useconds_t>(pick(40000)));
        c.kill();
        c.wait();
        break;
      }
      case 13:  // a file mapped shared and written through the mapping, once or again
        if (mapped_.count() == 0 || chance(0.3)) {
          if (!rel.empty() && mapped_.map(path)) mapped_.store(mapped_.count() - 1, 0, " ");
        } else {
          recentWord_ = kWords[pick(kWords.size())];
          mapped_.store(pick(mapped_.count()), pick(64), recentWord_);
        }
        break;
    }
  }

  std::vector<std::string> queryArgs(const std::string& text, bool icase, bool ordered,
                                     int threads) {
    std::vector<std::string> a{
        "-d", root_, "-r", "-s", text, "-t", std::to_string(threads), "--no-progress", "-p"};
    const size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i) a.push_back("*" + kExtensions[pick(kExtensions.size())]);
    if (icase) a.push_back("-i");
    if (ordered) a.push_back("--ordered");
    if (chance(0.3)) a.push_back("-l");
    return a;
  }

  // A text of the kinds a query searches for: a word of the files, two, one no file
  // holds, or one shorter than a trigram.
  std::string randomText() {
    switch (pick(4)) {
      case 0:
        return kWords[pick(kWords.size())];
      case 1:
        return kWords[pick(kWords.size())] + " " + kWords[pick(kWords.size())];
      case 2:
        return "zq" + std::to_string(pick(100000));
      default:
        return std::string(1 + pick(2), "abcxe"[pick(5)]);
    }
  }

  // An expression over the files' words: with a literal the index can use, or none.
  std::string randomExpression() {
    const std::string w = kWords[pick(kWords.size())];
    const std::string v = kWords[pick(kWords.size())];
    const size_t at = pick(w.size());
    switch (pick(12)) {
      case 0:
        return w.substr(0, at) + "." + w.substr(at + 1);
      case 1:
        return w + "|" + v;
      case 2:
        return "(" + w + "|" + v + ") " + kWords[pick(kWords.size())];
      case 3:
        return w.size() < 4 ? w : w.substr(0, 2) + "[a-z]+" + w.substr(w.size() - 2);
      case 4:
        return pick(2) == 0 ? "^" + w : w + "$";
      case 5:
        return w.substr(0, at) + "[" + w[at] + "xy]" + w.substr(at + 1);
      case 6:
        return "\\b" + w + "\\b";
      case 7:
        return "zq[0-9]+";
      case 8:
        return "[A-Z][a-z]+";
      case 9:
        return w + "+ " + v.substr(0, 1) + "*";
      case 10:
        return pick(2) == 0 ? "x*" : ".*";
      default:
        return w.substr(0, at) + "(" + w.substr(at) + ")?" + v;
    }
  }

  // A query of several texts: each given by -s, -e or a line of a -f file (written
  // into `listed`, for the trace), fixed or (-E) expressions, any of them or (with
  // --all-texts) all; now and then the empty text or, by -e, one across lines.
  std::vector<std::string> severalTextsArgs(bool icase, bool ordered, int threads,
                                            std::string& listed) {
    const bool regex = chance(0.4);
    std::vector<std::string> a{"-d", root_, "-r", "-t", std::to_string(threads), "--no-progress"};
    std::vector<std::string> inFile;
    for (size_t n = 1 + pick(4), i = 0; i < n; ++i) {
      std::string t = regex ? randomExpression() : randomText();
      const bool rare = chance(0.1);
      if (rare) t = chance(0.5) ? "" : kWords[pick(kWords.size())] + "\n" + randomText();
      if (i == 0 && chance(0.3)) {
        a.insert(a.end(), {"-s", t});
      } else if (t.find('\n') == std::string::npos && chance(0.4)) {
        inFile.push_back(t);
      } else {
        a.insert(a.end(), {"-e", t});
      }
    }
    if (!inFile.empty()) {
      std::string lines;
      for (const std::string& t : inFile) lines += t + "\n";
      if (chance(0.3)) lines.pop_back();  // a last line without a newline
      const std::string list = work_.path() + "/texts" + std::to_string(pick(2));
      swarmtest::writeFile(list, lines);
      a.insert(a.end(), {"-f", list});
      listed = " with " + list + ": '" + lines + "'";
    }
    if (regex) a.push_back("-E");
    if (chance(0.4)) a.push_back("--all-texts");
    const bool json = chance(0.2);
    if (json) a.push_back("--json");
    a.push_back("-p");
    for (size_t n = 1 + pick(3), i = 0; i < n; ++i)
      a.push_back("*" + kExtensions[pick(kExtensions.size())]);
    if (icase) a.push_back("-i");
    if (ordered) a.push_back("--ordered");
    if (!json && chance(0.3)) a.push_back("-l");
    return a;
  }

  // The --json output without its summary, whose counts and time the index changes.
  static Outcome withoutSummary(Outcome r) {
    std::string kept;
    size_t at = 0;
    while (at < r.out.size()) {
      const size_t nl = r.out.find('\n', at);
      const size_t end = nl == std::string::npos ? r.out.size() : nl + 1;
      const std::string line = r.out.substr(at, end - at);
      if (line.rfind("{\"type\":\"summary\"", 0) != 0) kept += line;
      at = end;
    }
    r.out = kept;
    return r;
  }

  std::vector<std::string> indexedArgs(std::vector<std::string> a) {
    a.push_back("--index");
    a.push_back("--index-dir");
    a.push_back(store_);
    return a;
  }

  // The report's lines sorted, unless the order is the walk's.
  static std::string comparable(const Outcome& r, bool ordered) {
    if (ordered) return r.out;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
      const size_t nl = r.out.find('\n', at);
      const size_t end = nl == std::string::npos ? r.out.size() : nl;
      lines.push_back(r.out.substr(at, end - at));
      at = end + 1;
    }
    // Sorted within sections: the titles stay where they are.
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s + "status " + std::to_string(r.status);
  }

  // A query of `forced`, or when empty of a text picked at random, or of several.
  void query(int step, const std::string& forced = {}) {
    std::string text = forced;
    if (forced.empty()) text = !recentWord_.empty() && chance(0.2) ? recentWord_ : randomText();
    const bool icase = chance(0.3);
    if (icase && chance(0.5)) std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    const bool ordered = chance(0.3);
    const int threads = chance(0.3) ? 1 : 6;
    std::string listed;
    const std::vector<std::string> args = forced.empty() && chance(0.4)
                                              ? severalTextsArgs(icase, ordered, threads, listed)
                                              : queryArgs(text, icase, ordered, threads);
    const bool exact = ordered || threads == 1;
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    const auto outcome = [json](Child& c) { return json ? withoutSummary(c.wait()) : c.wait(); };
    std::string line;
    for (const std::string& a : args) line += " '" + a + "'";
    SCOPED_TRACE("seed " + std::to_string(seed_) + ", step " + std::to_string(step) + ":" + line +
                 listed);
    const bool two = chance(0.15);
    Child plainChild(args, work_.path() + "/plain.out", as_);
    const Outcome plain = outcome(plainChild);
    ASSERT_NE(plain.status, kNotSetUp) << "the search could not be set up";
    ASSERT_NE(plain.status, kNotStarted) << "the search program could not be started";
    Child indexed(indexedArgs(args), work_.path() + "/indexed.out", as_);
    std::unique_ptr<Child> second;
    if (two)  // two indexed searches at once
      second = std::make_unique<Child>(indexedArgs(args), work_.path() + "/second.out", as_);
    const Outcome withIndex = outcome(indexed);
    ASSERT_EQ(comparable(withIndex, exact), comparable(plain, exact));
    ASSERT_EQ(withIndex.status, plain.status);
    if (second) {
      const Outcome other = outcome(*second);
      ASSERT_EQ(comparable(other, exact), comparable(plain, exact));
    }
  }

  void run() {
    for (int step = 0; step < steps_; ++step) {
      if (chance(0.05)) {
        // A young file: written, searched (and perhaps recorded) at once, rewritten
        // with its size kept within the same tick, searched for what it holds now.
        newFile();
        query(step);
        if (HasFatalFailure()) return;
        if (isRegular(recentFile_)) rewriteSameSize(root_ + "/" + recentFile_);
        query(step, recentWord_);
      } else if (chance(0.7)) {
        change();
      } else {
        query(step);
      }
      if (HasFatalFailure()) return;
    }
    // The searches agreed; that says something only if the index took part: its
    // store must hold records (none are made where the index trusts no stamp, such
    // as a tmpfs $TMPDIR, and there this fails rather than passes for nothing).
    // The last change may have damaged the store: the next search removes it, the
    // one after records anew. On a file system of whole-second times the last changes
    // may have left every directory too young to record: a try that finds nothing waits
    // out that gap before the next.
    Outcome listed;
    for (int tries = 0; tries < 3; ++tries) {
      if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      Child(indexedArgs(queryArgs("apple", false, false, 4)), work_.path() + "/last.out", as_)
          .wait();
      Child info({"--index-info", "--index-dir", store_}, work_.path() + "/info.out", as_);
      listed = info.wait();
      if (listed.out.find(" files, ") != std::string::npos &&
          listed.out.find(": 0 files, ") == std::string::npos)
        break;
    }
    EXPECT_NE(listed.out.find(" files, "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(": 0 files, "), std::string::npos) << listed.out;
  }

  ScratchDir work_{"index-diff"};
  Mappings mapped_;
  std::string root_, store_;
  std::string recentFile_, recentWord_;  // the file, and the word, a change wrote last
  std::vector<std::string> dirs_;
  std::mt19937_64 rng_;
  unsigned long long seed_ = 0;
  int steps_ = 0;
  RunAs as_;
  std::unique_ptr<swarmtest::ProgramCopy> copy_;  // when the searches run as another user
};

TEST_F(IndexDiff, IndexedSearchesEqualPlainOnesThroughRandomChanges) {
  makeTree(work_.path());
  if (HasFatalFailure()) return;
  run();
}

// The same on ext4 made with 128-byte inodes, whose times are whole seconds, where
// tests may loop-mount an image (a quarter of the steps).
TEST_F(IndexDiff, OnAFileSystemOfWholeSecondTimes) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
  const std::string image = work_.path() + "/coarse.img";
  const std::string top = work_.mkdir("coarse");
  const std::string make =
      "truncate -s 64M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0)
    GTEST_SKIP() << "cannot make an ext4 image with 128-byte inodes (mkfs.ext4)";
  const std::string mount = "mount -o loop '" + image + "' '" + top + "' >/dev/null 2>&1";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{top};
  makeTree(top);
  if (HasFatalFailure()) return;
  steps_ = std::max(1, steps_ / 4);
  run();
  mapped_.clear();  // before the mount goes
}

}  // namespace
