#pragma once

// The command line of the search program:
//
//   search <-d directory> <-p patterns...> [-r] <-s text> [-t thread_num]
//
// Options come in any order. -p takes every following word up to the next word that
// is exactly one of the five options, at least one. -d, -s and -t take the next word
// whatever it is, each at most once. -t is a decimal number from 1 to 1024 (1 when
// absent); -d must name an existing directory. "-h" or "--help" alone asks for the
// usage text. Any other word is an error. The constructor throws
// std::invalid_argument, whose what() names the problem and the word at fault.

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

  const std::string& path() const { return _path; }
  const std::vector<std::string>& patters() const { return _patterns; }
  const std::string& toSearch() const { return _toSearch; }

 private:
  static bool isOption(const std::string& w) {
    return w == "-d" || w == "-p" || w == "-r" || w == "-s" || w == "-t";
  }

  static void fail(const std::string& what) { throw std::invalid_argument(what); }

  void parse(const std::vector<std::string>& args) {
    bool seenD = false, seenP = false, seenS = false, seenT = false;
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
      } else {
        fail("unknown argument: " + w);
      }
    }
    if (!seenD) fail("missing option -d: the directory to search");
    if (!seenP) fail("missing option -p: the patterns to search");
    if (!seenS) fail("missing option -s: the text to search");
  }

  static int parseThreads(const std::string& w) {
    bool digits = !w.empty() && w.size() <= 4;
    for (char c : w) digits = digits && c >= '0' && c <= '9';
    int n = digits ? std::stoi(w) : 0;
    if (n < 1 || n > kMaxThreads)
      fail("thread number must be a whole number from 1 to " + std::to_string(kMaxThreads) + ": " +
           w);
    return n;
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
};
