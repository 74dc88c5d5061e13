#pragma once

// What the fuzzers of the text search share: a scratch file that each input's content
// is written to and scanned from, the check that aborts on a disagreement, and the
// line-by-line reference of a fixed text. One fuzzing thread.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzinput {

// Reports a disagreement and aborts, so that the fuzzer keeps the input.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "disagreement: %s\n", what);
    std::abort();
  }
}

// `s` with A-Z lowered, written out the simplest way.
inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether some line of `content` (split at '\n') contains the fixed `text`.
inline bool referenceFinds(std::string_view text, std::string_view content) {
  if (text.find('\n') != std::string_view::npos) return false;
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t end = content.find('\n', start);
    const std::string_view line =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find(text) != std::string_view::npos) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The scratch file, in a directory made under $TMPDIR (else /tmp) by make() and
// removed at exit, with a descriptor kept open for writing for the whole run.
struct Scratch {
  std::string dir;
  std::string file;
  int fd = -1;

  static Scratch& get() {
    static Scratch s;
    return s;
  }

  // Makes the directory and the file; `name` prefixes the directory's name.
  static void make(const char* name) {
    Scratch& s = get();
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    s.dir = buf.data();
    s.file = s.dir + "/input";
    s.fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (s.fd < 0) {
      std::perror("open scratch file");
      std::abort();
    }
    std::atexit([] {
      Scratch& t = get();
      if (t.fd >= 0) ::close(t.fd);
      if (!t.file.empty()) ::unlink(t.file.c_str());
      if (!t.dir.empty()) ::rmdir(t.dir.c_str());
    });
  }

  // Replaces the file's content. Writes first and cuts to length after: on ext4 a cut
  // to zero length flushes the file to disk, which would slow every run down.
  static void write(std::string_view content) {
    const int fd = get().fd;
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n =
          ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
      require(n > 0, "scratch file write failed");
      done += static_cast<size_t>(n);
    }
    require(::ftruncate(fd, static_cast<off_t>(content.size())) == 0,
            "scratch file cannot be cut to length");
  }
};

}  // namespace fuzzinput
