/*
 * Splits and joins path strings, matches names against a few wildcard forms, and creates, removes
 * and lists directories. Path and match() share nameView and extView, so a change to either alters
 * both the public name rules and what getFiles selects. Listings come from DirectoryStream, and
 * getFiles filters their names through entryMatches and match(). The only lasting state involved
 * is the working directory, which belongs to the whole process.
 */
#include "filesystem/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>


namespace {

// realpath may write up to PATH_MAX bytes, 4096 on Linux, into the buffer it is given, so this
// must not be made smaller.
constexpr size_t kPathBufSize = 4096;

// Position of the last separator that getName/getPath use: the last "/" if there is
// one, otherwise the last backslash.
size_t lastSeparator(std::string_view s) {
  size_t pos = s.rfind('/');
  if (pos == std::string_view::npos) pos = s.rfind('\\');
  return pos;
}

// A plain substring test: the shape counts wherever it stands in the pattern, and "*" has no wider
// meaning here.
bool hasShape(const std::string& pattern, const char* shape) {
  return pattern.find(shape) != std::string::npos;
}

// A resolved directory ends in "/." only when it names the directory itself with a
// "." component; the "." is dropped then. Any other name ending in a dot stays.
std::string withoutTrailingDotComponent(std::string path) {
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.resize(path.size() - 2);
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wildcard matching

namespace {

using View = std::string_view;

// The rules of Path::getName and Path::getExt, on views and without building
// strings: match() runs for every file and pattern of a walk.
View nameView(View s, bool withExt) {
  size_t pos = lastSeparator(s);
  View name = pos == View::npos ? s : s.substr(pos + 1);
  if (withExt) return name;
  // The name is cut at its first dot, while extView starts after the last one: "b.tar.gz" has the
  // name "b" and the extension "gz". A name such as ".git" becomes empty.
  size_t dot = name.find('.');
  return dot == View::npos ? name : name.substr(0, dot);
}

// The extension, not yet lowercased. One backward pass finds the last dot, the
// last "/" and the last backslash.
View extView(View s) {
  size_t slash = View::npos, back = View::npos, dot = View::npos;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '.') {
      if (dot == View::npos) dot = i;
    } else if (c == '/') {
      if (slash == View::npos) slash = i;
    } else if (c == '\\') {
      if (back == View::npos) back = i;
    }
  }
  if (slash != View::npos || back != View::npos) {
    size_t sep;
    if (slash != View::npos && back != View::npos)
      sep = slash < back ? slash : back;
    else
      sep = slash != View::npos ? slash : back;
    // A dot left of the separator belongs to a directory: "a.b/c" has no extension. When both
    // kinds of separator occur, the leftmost of the two found positions counts, unlike in
    // lastSeparator.
    if (dot != View::npos && dot < sep) return View();
  }
  if (dot == View::npos) return View();
  return s.substr(dot + 1);
}

// Equality after the C locale's lower-case conversion (ASCII letters only).
bool equalsIgnoringAsciiCase(View a, View b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Bytes outside A to Z are left alone, so non-ASCII characters must be identical to match.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Tries the cheapest rules first: the exact name, then the pattern that takes everything, then
// extension and name. The pattern's two halves are not combined; either rule alone is enough.
bool match(const std::string& input, const std::string& pattern) {
  if (input == pattern) return true;
  if (pattern == "*.*") return true;
  // Only the part after the pattern's last dot counts: "*.cpp" takes "main.CPP", and "*.tar.gz"
  // takes "b.gz" too. "*." takes names without an extension, as both sides are empty.
  if (hasShape(pattern, "*.") && equalsIgnoringAsciiCase(extView(input), extView(pattern)))
    return true;
  // Unlike the extension, the name is compared case-sensitively: "main.*" takes "main.cpp" but not
  // "Main.cpp".
  if (hasShape(pattern, ".*") && nameView(input, false) == nameView(pattern, false)) return true;
  return false;
}

namespace FileSystem {

// ---------------------------------------------------------------------------
// Path

std::string Path::getFullFileSpec(const std::string& fileSpec) {
  // Only the directory part is resolved and returned, without the file name. It has to exist,
  // since realpath fails otherwise and the result is then empty.
  std::string dir = getPath(fileSpec);
  std::array<char, kPathBufSize> buf{};
  if (::realpath(dir.c_str(), buf.data()) == nullptr) return std::string();
  return withoutTrailingDotComponent(buf.data());
}

std::string Path::getPath(const std::string& fileSpec) {
  size_t pos = lastSeparator(fileSpec);
  if (pos == std::string::npos) return ".";
  // The separator stays at the end and the text is lowercased: "Src/A.h" gives "src/".
  return toLower(fileSpec.substr(0, pos + 1));
}

// The rules themselves live in nameView and extView, which match() uses too.
std::string Path::getName(const std::string& fileSpec, bool withExt) {
  return std::string(nameView(fileSpec, withExt));
}

std::string Path::getExt(const std::string& fileSpec) {
  return toLower(std::string(extView(fileSpec)));
}

std::string Path::fileSpec(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  char last = path.back();
  if (last == '/' || last == '\\') return path + name;
  // Continues in the style the path already uses: "a\b" is joined with a backslash, "a/b" and a
  // bare "a" with a slash.
  if (path.find('/') != std::string::npos) return path + "/" + name;
  if (path.find('\\') != std::string::npos) return path + "\\" + name;
  return path + "/" + name;
}

std::string Path::toLower(const std::string& src) {
  std::string out(src.size(), '\0');
  // The cast is needed because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (size_t i = 0; i < src.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(src[i])));
  return out;
}

std::string Path::toUpper(const std::string& src) {
  std::string out(src.size(), '\0');
  for (size_t i = 0; i < src.size(); ++i)
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
  return out;
}

// ---------------------------------------------------------------------------
// Directory

bool Directory::create(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing directory counts as success and keeps its mode; anything else in its place is
    // reported as ENOTDIR.
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (::mkdir(path.c_str(), 0777) != 0) return false;
  // mkdir's mode is reduced by the umask, for example to 0755 under 022; this sets the full 0777.
  return ::chmod(path.c_str(), 0777) == 0;
}

bool Directory::remove(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Replaces the errno of any failed lookup, so a missing path reads like one that is no
    // directory, for which rmdir also gives ENOTDIR.
    errno = ENOTDIR;
    return false;
  }
  return ::rmdir(path.c_str()) == 0;
}

bool Directory::exists(const std::string& path) {
  struct stat st;
  // True for anything stat can reach, a regular file included.
  return ::stat(path.c_str(), &st) == 0;
}

std::string Directory::getCurrentDirectory() {
  std::array<char, kPathBufSize> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::string();
  return withoutTrailingDotComponent(buf.data());
}

bool Directory::setCurrentDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

DirectoryListing Directory::list(const std::string& path) {
  // A directory that cannot be opened gives an empty listing, which the caller cannot tell from an
  // empty directory.
  return DirectoryStream::open(path).read();
}

bool Directory::entryMatches(const std::string& entryName, const std::string& pattern) {
  if (entryName.find('\\') == std::string::npos) return match(entryName, pattern);
  // A backslash is legal in a Linux file name. Only the part after it is matched, so the pattern
  // "name.h" takes "dir\name.h".
  return match(Path::getName(entryName, true), pattern);
}

std::vector<std::string> Directory::getFiles(const std::string& path, const std::string& pattern) {
  std::vector<std::string> result;
  // The loop keeps the temporary listing alive, so its names can be moved out instead of copied.
  for (std::string& name : list(path).files) {
    if (entryMatches(name, pattern)) result.push_back(std::move(name));
  }
  return result;
}

std::vector<std::string> Directory::getDirectories(const std::string& path,
                                                   const std::string& /*pattern*/) {
  return list(path).directories;
}

}  // namespace FileSystem
