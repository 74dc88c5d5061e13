#pragma once

// The command line of the search program:
//
//   search <-d directory> <-p patterns...> [-r] <-s text> [-t thread_num]
//          [-l [-0]] [-i] [-x] [--ordered] [--no-progress] [--index [--index-dir DIR]]
//   search --index-info [--index-dir DIR]
//   search --index-drop -d DIR [--index-dir DIR]
//   search -h | --help | --version
//
// Options come in any order. -p takes every following word up to the next option
// word (any word of the option table below, new options included), at least one.
// -d, -s and -t take the next word whatever it is, each at most once. -t is a
// decimal number from 1 to 1024 (1 when absent), leading zeros allowed, no sign;
// -d must name an existing directory. The flags -r, -l, -0, -i, -x
// (--one-file-system), --ordered and --no-progress may be repeated; -0 needs -l.
// "-h", "--help" or "--version" alone is a request, not a search; with other words
// it is an error. --index-info and --index-drop, as the first word, are commands of
// their own with the words shown above. --index-dir takes the next word, at most
// once, and needs --index in a search. Any other word is an error. The constructor throws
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
                                                 "--index",
                                                 "--index-dir",
                                                 "--index-info",
                                                 "--index-drop"};

  static void fail(const std::string& what) { throw std::invalid_argument(what); }

  void parse(const std::vector<std::string>& args) {
    bool seenD = false, seenP = false, seenS = false, seenT = false, seenIndexDir = false;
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
        threadNum = parseThreads(value(seenT));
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
      } else if (w == "--index") {
        _index = true;
      } else if (w == "--index-dir") {
        _indexDir = value(seenIndexDir);
        if (_indexDir.empty()) fail("option --index-dir needs a directory");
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
    if (!seenS) fail("missing option -s: the text to search");
    if (_nulTerminated && !_listOnly) fail("option -0 needs -l");
    if (seenIndexDir && !_index) fail("option --index-dir needs --index");
  }

  // --index-info [--index-dir DIR] or --index-drop -d DIR [--index-dir DIR].
  void parseIndexCommand(const std::vector<std::string>& args) {
    const bool drop = args[0] == "--index-drop";
    bool seenD = false, seenIndexDir = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& w = args[i];
      auto value = [&](bool& seen) -> const std::string& {
        if (seen) fail("option " + w + " given more than once");
        seen = true;
        if (i + 1 >= args.size()) fail("option " + w + " needs a value");
        return args[++i];
      };
      if (w == "--index-dir") {
        _indexDir = value(seenIndexDir);
        if (_indexDir.empty()) fail("option --index-dir needs a directory");
      } else if (drop && w == "-d") {
        _path = value(seenD);
      } else {
        fail("unknown argument for " + args[0] + ": " + w);
      }
    }
    if (drop) {
      if (!seenD) fail("missing option -d: the directory whose index to drop");
      checkArgs();
    }
    (drop ? _indexDrop : _indexInfo) = true;
  }

  // A decimal from 1 to kMaxThreads: digits only (no sign, no blank), any number of
  // leading zeros.
  static int parseThreads(const std::string& w) {
    bool digits = !w.empty();
    long n = 0;
    for (char c : w) {
      digits = digits && c >= '0' && c <= '9';
      if (!digits) break;
      n = n * 10 + (c - '0');
      if (n > kMaxThreads) break;  // too large already; stops any overflow
    }
    if (!digits || n < 1 || n > kMaxThreads)
      fail("thread number must be a whole number from 1 to " + std::to_string(kMaxThreads) + ": " +
           w);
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
  bool _index = false;
  std::string _indexDir;
  bool _indexInfo = false;
  bool _indexDrop = false;
};
