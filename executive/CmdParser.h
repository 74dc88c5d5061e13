#pragma once

// The command line of the search program:
//
//   search <-d directory> <-p patterns...> [-r] <-s text> [-t thread_num]
//          [-l [-0]] [-i] [-x] [--ordered] [--no-progress] [--io-depth n]
//   search -h | --help | --version
//
// Options come in any order. -p takes every following word up to the next option
// word (any word of the option table below, new options included), at least one.
// -d, -s, -t and --io-depth take the next word whatever it is, each at most once.
// -t is a decimal number from 1 to 1024 (1 when absent), leading zeros allowed, no
// sign; --io-depth one from 0 to 4096 written the same way (absent: the default);
// -d must name an existing directory. The flags -r, -l, -0, -i, -x
// (--one-file-system), --ordered and --no-progress may be repeated; -0 needs -l.
// "-h", "--help" or "--version" alone is a request, not a search; with other words
// it is an error. Any other word is an error. The constructor throws
// std::invalid_argument, whose what() names the problem and the word at fault.
//
// A plain value once constructed: no shared state, use from one thread.

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class CmdParser {
 public:
  static constexpr int kMaxThreads = 1024;
  static constexpr int kMaxIoDepth = 4096;
  static constexpr int kDefaultIoDepth = -1;

  CmdParser() = default;

  CmdParser(const int argc, const char* const* argv) {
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
    parse(args);
    checkArgs();
  }

  // Hand-overs: the caller moves from the returned reference; take each once.
  std::string&& getPath() { return std::move(_path); }
  std::vector<std::string>&& getPatterns() { return std::move(_patterns); }
  std::string&& getToSearch() { return std::move(_toSearch); }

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
  // --io-depth: the extra requests in flight on a latency-bound tree; kDefaultIoDepth
  // when not given.
  int ioDepth() const { return _ioDepth; }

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
                                                 "--io-depth",
                                                 "--one-file-system"};

  static void fail(const std::string& what) { throw std::invalid_argument(what); }

  void parse(const std::vector<std::string>& args) {
    bool seenD = false, seenP = false, seenS = false, seenT = false, seenIo = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& w = args[i];
      auto value = [&](bool& seen) -> const std::string& {
        if (seen) fail("option " + w + " given more than once");
        seen = true;
        if (i + 1 >= args.size()) fail("option " + w + " needs a value");
        return args[++i];
      };
      if (w == "-d") {
        _path = value(seenD);
      } else if (w == "-s") {
        _toSearch = value(seenS);
      } else if (w == "-t") {
        threadNum = parseNumber(value(seenT), 1, kMaxThreads, "thread number");
      } else if (w == "--io-depth") {
        _ioDepth = parseNumber(value(seenIo), 0, kMaxIoDepth, "I/O depth");
      } else if (w == "-r") {
        _recursive = true;
      } else if (w == "-p") {
        if (seenP) fail("option -p given more than once");
        seenP = true;
        while (i + 1 < args.size() && !isOption(args[i + 1])) _patterns.push_back(args[++i]);
        if (_patterns.empty()) fail("option -p needs at least one pattern");
      } else if (w == "-l") {
        _listOnly = true;
      } else if (w == "-0") {
        _nulTerminated = true;
      } else if (w == "-i") {
        _ignoreCase = true;
      } else if (w == "-x" || w == "--one-file-system") {
        _oneFileSystem = true;
      } else if (w == "--ordered") {
        _ordered = true;
      } else if (w == "--no-progress") {
        _noProgress = true;
      } else if (w == "--version") {
        fail("option --version must be given alone");
      } else {
        fail("unknown argument: " + w);
      }
    }
    if (!seenD) fail("missing option -d: the directory to search");
    if (!seenP) fail("missing option -p: the patterns to search");
    if (!seenS) fail("missing option -s: the text to search");
    if (_nulTerminated && !_listOnly) fail("option -0 needs -l");
  }

  // A decimal from `min` to `max`: digits only (no sign, no blank), any number of
  // leading zeros.
  static int parseNumber(const std::string& w, int min, int max, const char* what) {
    bool digits = !w.empty();
    long n = 0;
    for (char c : w) {
      digits = digits && c >= '0' && c <= '9';
      if (!digits) break;
      n = n * 10 + (c - '0');
      if (n > max) break;  // too large already; stops any overflow
    }
    if (!digits || n < min || n > max)
      fail(std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
           std::to_string(max) + ": " + w);
    return static_cast<int>(n);
  }

  // The parsed command's own check: the directory must exist.
  bool checkArgs() {
    struct stat st;
    if (::stat(_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a directory: " + _path);
    return true;
  }

  std::string _path;
  std::vector<std::string> _patterns;
  bool _recursive = false;
  std::string _toSearch;
  int threadNum = 1;
  bool _help = false;
  bool _version = false;
  bool _listOnly = false;
  bool _nulTerminated = false;
  bool _ignoreCase = false;
  bool _oneFileSystem = false;
  bool _ordered = false;
  bool _noProgress = false;
  int _ioDepth = kDefaultIoDepth;
};
