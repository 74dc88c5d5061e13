#pragma once

// The command line of the search program:
//
//   search <-d directory> <-p patterns...> [-r] <-s text | -e text | -f file>...
//          [-t thread_num] [--all-texts] [-E] [-l [-0] | --json] [-i] [-x]
//          [--ordered] [--no-progress] [--max-files N] [--timeout SECONDS] [--stats] [--io-depth n]
//          [--index [--index-dir DIR]]
//   search --index-info [--index-dir DIR]
//   search --index-drop -d DIR [--index-dir DIR]
//   search -h | --help | --version
//
// Options come in any order. -p takes every following word up to the next option
// word (any word of the option table below, new options included), at least one.
// -d, -s, -t, --max-files, --timeout and --io-depth take the next word whatever it
// is, each at most once. -t is a decimal number from 1 to 1024 (1 when absent),
// leading zeros allowed, no sign; --io-depth one from 0 to 4096 written the same way
// (absent: the default); --max-files a decimal from 1 to 10^18; --timeout a decimal
// number of seconds with an optional fraction ("2", "0.5"), more than 0 and at most
// 10^6; -d must name an existing directory (with --index-drop, any path but an empty
// one). A search needs -s or at least one -e or -f. -e TEXT takes the next word
// whatever it is and may repeat; -f FILE may repeat and reads more texts from FILE
// ("-" is standard input) while the command line is read, one a line: a last line
// without a newline counts, a CR before the newline and NUL bytes are bytes of the
// text; a file that cannot be read is an error. The flags --all-texts, -E
// (--regex), -r, -l (--files-with-matches), -0 (--null), -i (--ignore-case), -x
// (--one-file-system), --ordered, --no-progress, --stats and --json may be repeated;
// -0 needs -l; --json goes with neither -l nor -0. "-h", "--help" or "--version"
// alone is a request, not a search; with other words it is an error. --index-info
// and --index-drop, as the first word, are commands of their own with the words
// shown above. --index-dir takes the next word, at most once, and needs --index in a
// search. Any other word is an error. The constructor throws std::invalid_argument, whose what()
// names the problem and the word at fault.
//
// A plain value once constructed: no shared state, use from one thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/FileReads.h"

class CmdParser {
 public:
  static constexpr int kMaxThreads = 1024;
  static constexpr unsigned long long kMaxFiles = 1000000000000000000ULL;  // 10^18
  static constexpr long long kMaxTimeoutSeconds = 1000000;
  static constexpr int kMaxIoDepth = 4096;
  // What ioDepth() gives when no --io-depth was given: the searcher then picks its own.
  static constexpr int kIoDepthNotGiven = -1;

  // The whole of a -f file ("-": standard input): its bytes, or it throws
  // std::invalid_argument naming the file and why it cannot be read.
  using FileReader = std::string (*)(const std::string& name);

  CmdParser() = default;

  // `readFile` reads -f's files: the system's files unless a test or the fuzzer
  // gives its own.
  CmdParser(const int argc, const char* const* argv, FileReader readFile = &CmdParser::readFile)
      : readFile_(readFile) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
      _help = true;
      return;
    }
    if (args.size() == 1 && args[0] == "--version") {
      _version = true;
      return;
    }
    if (!args.empty() && (args[0] == "--index-info" || args[0] == "--index-drop")) {
      parseIndexCommand(args);
      return;
    }
    parse(args);
    checkArgs();
  }

  // Hand-overs: the caller moves from the returned reference; take each once.
  std::string&& getPath() { return std::move(_path); }
  std::vector<std::string>&& getPatterns() { return std::move(_patterns); }
  std::string&& getToSearch() { return std::move(_toSearch); }

  // Every text to search, each at its index: -s's first wherever it stands, then
  // those of -e and of -f's lines in the order they came on the command line.
  const std::vector<std::string>& texts() const { return _texts; }
  // -E, --regex: every text is a regular expression.
  bool regex() const { return _regex; }
  // --all-texts: a file matches only when it holds every text (else any one).
  bool allTexts() const { return _allTexts; }
  // Whether each match says which texts its file holds: --json with more than one text.
  bool wantTexts() const { return _json && _texts.size() > 1; }

  bool recursive() const { return _recursive; }
  int getThreadNum() const { return threadNum; }
  // Whether the command line was "-h" or "--help" alone; the other values are then unset.
  bool helpRequested() const { return _help; }
  // Whether the command line was "--version" alone; the other values are then unset.
  bool versionRequested() const { return _version; }

  // -l: print only the matching paths.
  bool listOnly() const { return _listOnly; }
  // -0: end each listed path with a NUL byte instead of a newline (only with -l).
  bool nulTerminated() const { return _nulTerminated; }
  // -i: ASCII letters match either case.
  bool ignoreCase() const { return _ignoreCase; }
  // -x, --one-file-system: do not descend into directories on another file system.
  bool oneFileSystem() const { return _oneFileSystem; }
  // --ordered: report in walk order whatever the thread count.
  bool ordered() const { return _ordered; }
  // --no-progress: never show the progress line.
  bool noProgress() const { return _noProgress; }
  // --max-files N: stop after N match lines; 0 when not given.
  unsigned long long maxFiles() const { return _maxFiles; }
  // --timeout SECONDS: the wall-time budget, 0 when not given, and its word as given.
  std::chrono::nanoseconds timeout() const { return _timeout; }
  const std::string& timeoutText() const { return _timeoutText; }
  // --stats: a summary line on standard error at the end.
  bool stats() const { return _stats; }
  // --json: one JSON object per line instead of the report.
  bool json() const { return _json; }
  // --io-depth: the extra requests in flight on a latency-bound tree; kIoDepthNotGiven
  // when not given.
  int ioDepth() const { return _ioDepth; }
  // --index: search through the tree's index store and keep it current.
  bool index() const { return _index; }
  // --index-dir: the folder of index stores; empty for the default.
  const std::string& indexDir() const { return _indexDir; }
  // Whether the command line was --index-info or --index-drop (with -d): a command on
  // the stores, not a search.
  bool indexInfoRequested() const { return _indexInfo; }
  bool indexDropRequested() const { return _indexDrop; }

  const std::string& path() const { return _path; }
  const std::vector<std::string>& patters() const { return _patterns; }
  const std::string& toSearch() const { return _toSearch; }

  // Whether `w` is an option word: it ends the pattern list of -p.
  static bool isOption(const std::string& w) {
    for (const char* o : kOptionWords)
      if (w == o) return true;
    return false;
  }

 private:
  static constexpr const char* kOptionWords[] = {"-d",
                                                 "-p",
                                                 "-r",
                                                 "-s",
                                                 "-t",
                                                 "-l",
                                                 "-0",
                                                 "-i",
                                                 "-x",
                                                 "-h",
                                                 "--help",
                                                 "--version",
                                                 "--ordered",
                                                 "--no-progress",
                                                 "--one-file-system",
                                                 "--files-with-matches",
                                                 "--null",
                                                 "--ignore-case",
                                                 "--max-files",
                                                 "--timeout",
                                                 "--stats",
                                                 "--json",
                                                 "--io-depth",
                                                 "--index",
                                                 "--index-dir",
                                                 "--index-info",
                                                 "--index-drop",
                                                 "-e",
                                                 "-f",
                                                 "--all-texts",
                                                 "-E",
                                                 "--regex"};

  static void fail(const std::string& what) { throw std::invalid_argument(what); }

  // The value of the option at args[i], which moves to it; `seen` tells whether the
  // option came before (an error) and is set.
  static const std::string& valueOf(const std::vector<std::string>& args, size_t& i, bool& seen) {
    const std::string& w = args[i];
    if (seen) fail("option " + w + " given more than once");
    seen = true;
    if (i + 1 >= args.size()) fail("option " + w + " needs a value");
    return args[++i];
  }

  // --index-dir's value (see valueOf): a folder, not empty.
  void readIndexDir(const std::vector<std::string>& args, size_t& i, bool& seen) {
    _indexDir = valueOf(args, i, seen);
    if (_indexDir.empty()) fail("option --index-dir needs a directory");
  }

  void parse(const std::vector<std::string>& args) {
    bool seenD = false, seenP = false, seenS = false, seenT = false;
    bool seenMax = false, seenTimeout = false, seenIo = false;
    bool seenIndexDir = false;
    bool seenText = false;          // a -e or a -f
    std::vector<std::string> more;  // the texts of -e and -f, in order
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& w = args[i];
      auto value = [&](bool& seen) -> const std::string& { return valueOf(args, i, seen); };
      if (w == "-d") {
        _path = value(seenD);
      } else if (w == "-s") {
        _toSearch = value(seenS);
      } else if (w == "-e") {
        bool repeatable = false;
        more.push_back(value(repeatable));
        seenText = true;
      } else if (w == "-f") {
        bool repeatable = false;
        appendLines(readFile_(value(repeatable)), more);
        seenText = true;
      } else if (w == "--all-texts") {
        _allTexts = true;
      } else if (w == "-E" || w == "--regex") {
        _regex = true;
      } else if (w == "-t") {
        threadNum = parseThreads(value(seenT));
      } else if (w == "-r") {
        _recursive = true;
      } else if (w == "-p") {
        if (seenP) fail("option -p given more than once");
        seenP = true;
        while (i + 1 < args.size() && !isOption(args[i + 1])) _patterns.push_back(args[++i]);
        if (_patterns.empty()) fail("option -p needs at least one pattern");
      } else if (w == "--io-depth") {
        _ioDepth = static_cast<int>(parseWhole(
            value(seenIo), 0, kMaxIoDepth,
            "I/O depth must be a whole number from 0 to " + std::to_string(kMaxIoDepth) + ": "));
      } else if (w == "--max-files") {
        _maxFiles = parseWhole(value(seenMax), 1, kMaxFiles,
                               "--max-files must be a whole number from 1 to 10^18: ");
      } else if (w == "--timeout") {
        _timeoutText = value(seenTimeout);
        _timeout = parseTimeout(_timeoutText);
      } else if (w == "-l" || w == "--files-with-matches") {
        _listOnly = true;
      } else if (w == "-0" || w == "--null") {
        _nulTerminated = true;
      } else if (w == "--stats") {
        _stats = true;
      } else if (w == "--json") {
        _json = true;
      } else if (w == "-i" || w == "--ignore-case") {
        _ignoreCase = true;
      } else if (w == "-x" || w == "--one-file-system") {
        _oneFileSystem = true;
      } else if (w == "--ordered") {
        _ordered = true;
      } else if (w == "--no-progress") {
        _noProgress = true;
      } else if (w == "--index") {
        _index = true;
      } else if (w == "--index-dir") {
        readIndexDir(args, i, seenIndexDir);
      } else if (w == "--index-info" || w == "--index-drop") {
        fail("option " + w + " must come first, as a command of its own");
      } else if (w == "--version") {
        fail("option --version must be given alone");
      } else {
        fail("unknown argument: " + w);
      }
    }
    if (!seenD) fail("missing option -d: the directory to search");
    if (!seenP) fail("missing option -p: the patterns to search");
    if (!seenS && !seenText) fail("missing option -s: the text to search");
    if (seenS) _texts.push_back(_toSearch);
    _texts.insert(_texts.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    if (_json && (_listOnly || _nulTerminated)) fail("option --json goes with neither -l nor -0");
    if (_nulTerminated && !_listOnly) fail("option -0 needs -l");
    if (seenIndexDir && !_index) fail("option --index-dir needs --index");
  }

  // The bytes of the file `name` ("-": standard input, left open), read to its end.
  static std::string readFile(const std::string& name) {
    const bool standardInput = name == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    auto cannot = [&name](int error) {
      fail("cannot read the texts of -f " + name + ": " + std::strerror(error));
    };
    if (fd < 0) cannot(errno);
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t got =
          FileSystem::posix::retryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
      if (got <= 0) {
        const int error = got < 0 ? errno : 0;
        if (!standardInput) ::close(fd);
        if (got < 0) cannot(error);
        return bytes;
      }
      bytes.append(buf, static_cast<size_t>(got));
    }
  }

  // Appends the lines of `bytes` to `into`: the bytes between newlines, a last line
  // without one included, nothing dropped.
  static void appendLines(const std::string& bytes, std::vector<std::string>& into) {
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      into.emplace_back(bytes, start, end - start);
      start = end + 1;
    }
  }

  // --index-info [--index-dir DIR] or --index-drop -d DIR [--index-dir DIR].
  void parseIndexCommand(const std::vector<std::string>& args) {
    const bool drop = args[0] == "--index-drop";
    bool seenD = false, seenIndexDir = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& w = args[i];
      if (w == "--index-dir") {
        readIndexDir(args, i, seenIndexDir);
      } else if (drop && w == "-d") {
        _path = valueOf(args, i, seenD);
      } else {
        fail("unknown argument for " + args[0] + ": " + w);
      }
    }
    // The directory need not exist: the store of a tree that is gone is dropped too.
    if (drop) {
      if (!seenD) fail("missing option -d: the directory whose index to drop");
      if (_path.empty()) fail("option -d needs a directory");
    }
    (drop ? _indexDrop : _indexInfo) = true;
  }

  // Seconds as digits with an optional fraction ("2", "0.5", "1.25"), more than 0 and
  // at most kMaxTimeoutSeconds; digits past the nanoseconds are dropped, and a
  // budget of less than a nanosecond counts as one.
  static std::chrono::nanoseconds parseTimeout(const std::string& w) {
    const std::string bad = "--timeout must be a number of seconds above 0 and at most 10^6: " + w;
    const size_t dot = w.find('.');
    const std::string whole = w.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : w.substr(dot + 1);
    auto allDigits = [](const std::string& d) {
      if (d.empty()) return false;
      for (char c : d)
        if (c < '0' || c > '9') return false;
      return true;
    };
    if (!allDigits(whole) || (dot != std::string::npos && !allDigits(fraction))) fail(bad);
    long long seconds = 0;
    for (char c : whole) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kMaxTimeoutSeconds) fail(bad);
    }
    long long nanos = 0;
    bool fractionNonZero = false;
    for (size_t i = 0; i < fraction.size(); ++i) {
      if (fraction[i] != '0') fractionNonZero = true;
      if (i < 9) nanos = nanos * 10 + (fraction[i] - '0');
    }
    for (size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
    if (seconds == kMaxTimeoutSeconds && fractionNonZero) fail(bad);
    if (seconds == 0 && !fractionNonZero) fail(bad);
    if (seconds == 0 && nanos == 0) nanos = 1;
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  }

  // A decimal from 1 to kMaxThreads: digits only (no sign, no blank), any number of
  // leading zeros.
  static int parseThreads(const std::string& w) {
    return static_cast<int>(parseWhole(
        w, 1, kMaxThreads,
        "thread number must be a whole number from 1 to " + std::to_string(kMaxThreads) + ": "));
  }

  // A decimal from `min` to `max`: digits only (no sign, no blank), any number of
  // leading zeros; otherwise fails with `message` followed by the word.
  static unsigned long long parseWhole(const std::string& w, unsigned long long min,
                                       unsigned long long max, const std::string& message) {
    bool digits = !w.empty();
    unsigned long long n = 0;
    for (char c : w) {
      digits = digits && c >= '0' && c <= '9';
      if (!digits) break;
      n = n * 10 + static_cast<unsigned long long>(c - '0');
      if (n > max) break;  // too large already; stops any overflow
    }
    if (!digits || n < min || n > max) fail(message + w);
    return n;
  }

  // The parsed command's own check: the directory must exist.
  bool checkArgs() {
    struct stat st;
    if (::stat(_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a directory: " + _path);
    return true;
  }

  FileReader readFile_ = &CmdParser::readFile;
  std::string _path;
  std::vector<std::string> _patterns;
  bool _recursive = false;
  std::string _toSearch;
  std::vector<std::string> _texts;
  bool _regex = false;
  bool _allTexts = false;
  int threadNum = 1;
  bool _help = false;
  bool _version = false;
  bool _listOnly = false;
  bool _nulTerminated = false;
  bool _ignoreCase = false;
  bool _oneFileSystem = false;
  bool _ordered = false;
  bool _noProgress = false;
  unsigned long long _maxFiles = 0;
  std::chrono::nanoseconds _timeout{0};
  std::string _timeoutText;
  bool _stats = false;
  bool _json = false;
  int _ioDepth = kIoDepthNotGiven;
  bool _index = false;
  std::string _indexDir;
  bool _indexInfo = false;
  bool _indexDrop = false;
};
