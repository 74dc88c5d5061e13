// Fuzzes the command-line parser. The input is read as a list of words: a byte
// below 0xC0 picks a word from a table of options and typical values (existing
// and missing directories among them); a byte from 0xC0 up takes the next
// (byte - 0xBF) input bytes as a literal word, up to a NUL byte. Only
// std::invalid_argument may leave the parser; a command it accepts must satisfy
// the parser's promises. -f reads from a table here, never from the file system
// (a literal word could name a device that never ends).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "executive/CmdParser.h"

namespace {

const char* const kWords[] = {"-d",
                              "-p",
                              "-r",
                              "-s",
                              "-t",
                              "-h",
                              "--help",
                              ".",
                              "/",
                              "./",
                              "/nonexistent-dir",
                              "",
                              "*.h",
                              "*.cpp",
                              "*.*",
                              "foo.*",
                              "-x",
                              "-",
                              "--",
                              "1",
                              "0",
                              "4",
                              "64",
                              "1024",
                              "1025",
                              "0001",
                              "00000",
                              "-1",
                              "+3",
                              " 7",
                              "9999",
                              "12a",
                              "text",
                              "-dd",
                              "-p ",
                              "x y",
                              "-l",
                              "-0",
                              "-i",
                              "--ordered",
                              "--no-progress",
                              "--version",
                              "--one-file-system",
                              "00004",
                              "+0004",
                              "-e",
                              "-f",
                              "--all-texts",
                              "-E",
                              "--regex",
                              "texts.txt",
                              "--json"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// -f's files: standard input and "texts.txt" hold lines of every kind (an empty one,
// a CR before the newline, a NUL byte, a last line without a newline); any other
// name cannot be read.
std::string readTexts(const std::string& name) {
  if (name == "-") return std::string("a\n\nb\r\n", 6);
  if (name == "texts.txt") return std::string("one\0two\nlast", 12);
  throw std::invalid_argument("cannot read the texts of -f " + name);
}

// Aborts instead of throwing, because it is called inside the try block below: a
// std::invalid_argument thrown here would be taken for an ordinary rejection by the parser.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"search"};
  for (size_t i = 0; i < size && words.size() < 64;) {
    const uint8_t b = data[i++];
    if (b < 0xC0) {
      words.emplace_back(kWords[b % kWordCount]);
    } else {
      size_t n = b - 0xBF;
      if (n > size - i) n = size - i;
      // A command-line word cannot hold a NUL byte: it ends there.
      std::string w(reinterpret_cast<const char*>(data + i), n);
      words.push_back(w.substr(0, w.find('\0')));
      i += n;
    }
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  try {
    CmdParser cmd(argc, argv.data(), readTexts);
    if (cmd.helpRequested()) {
      require(argc == 2 && (words[1] == "-h" || words[1] == "--help"), "help only when alone");
      return 0;
    }
    if (cmd.versionRequested()) {
      require(argc == 2 && words[1] == "--version", "version only when alone");
      return 0;
    }
    if (cmd.indexInfoRequested() || cmd.indexDropRequested()) {
      require(argc >= 2 && (words[1] == "--index-info" || words[1] == "--index-drop"),
              "an index command only as the first word");
      require(!cmd.indexDropRequested() || !cmd.path().empty(), "--index-drop names a path");
      return 0;
    }
    require(!cmd.json() || (!cmd.listOnly() && !cmd.nulTerminated()), "--json without -l and -0");
    require(cmd.ioDepth() == CmdParser::kIoDepthNotGiven ||
                (cmd.ioDepth() >= 0 && cmd.ioDepth() <= CmdParser::kMaxIoDepth),
            "I/O depth within 0..4096");
    require(cmd.maxFiles() <= CmdParser::kMaxFiles, "--max-files at most 10^18");
    require(cmd.timeout().count() >= 0, "a time budget is never negative");
    require(!cmd.nulTerminated() || cmd.listOnly(), "-0 only with -l");
    require(cmd.getThreadNum() >= 1 && cmd.getThreadNum() <= CmdParser::kMaxThreads,
            "thread number within 1..1024");
    require(!cmd.patters().empty(), "at least one pattern");
    // Every readable file of the table has lines: a search always has a text.
    require(!cmd.texts().empty(), "at least one text");
    require(cmd.toSearch().empty() || cmd.texts().front() == cmd.toSearch(),
            "the text of -s comes first");
    require(!cmd.wantTexts() || (cmd.json() && cmd.texts().size() > 1),
            "the texts of a match only with --json and several texts");
    struct stat st;
    require(::stat(cmd.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the directory exists");
    std::string path = cmd.getPath();
    std::vector<std::string> patterns = cmd.getPatterns();
    std::string text = cmd.getToSearch();
    for (const std::string& p : patterns)
      require(!CmdParser::isOption(p), "a pattern is never an option");
  } catch (const std::invalid_argument& e) {
    require(e.what() != nullptr && e.what()[0] != '\0', "an error names its problem");
  }
  return 0;
}
