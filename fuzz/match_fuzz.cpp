// Fuzzes the wildcard match and the path helpers. The input is a name, a NUL byte
// and a pattern (or only a name). Every result is checked against a plain
// restatement of the rules written here from scratch, and against invariants
// that hold for any bytes: case changes keep the length, a name never holds "/",
// a name without extension never holds a dot, an extension is lowercase.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filesystem/FileSystem.h"

namespace {

using FileSystem::Directory;
using FileSystem::Path;

// Aborting makes the fuzzer stop and report the input that broke the rule.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Compares with the letter ranges directly, so the locale has no say and bytes outside ASCII stay
// as they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// The last "/", or the last backslash when there is no "/".
size_t lastSep(const std::string& s) {
  // A "/" wins even when a backslash comes after it: in "a\b/c\d" the result is 3, not 5. Without
  // either separator the result is npos.
  size_t pos = s.rfind('/');
  return pos != std::string::npos ? pos : s.rfind('\\');
}

// The bare name ends at the first dot, not the last: "dir/a.tar.gz" gives "a", and ".profile"
// gives an empty name. Without a dot, find returns npos and substr keeps the whole name.
std::string refName(const std::string& s, bool withExt) {
  size_t sep = lastSep(s);
  std::string name = sep == std::string::npos ? s : s.substr(sep + 1);
  if (withExt) return name;
  return name.substr(0, name.find('.'));
}

// Unlike lastSep, this weighs the dot against the earlier of the last "/" and the last backslash.
// In "a\b.c/d" these are at 5 and 1 and the dot is at 3, so the extension is "c/d"; in "a.b/c" the
// dot comes before the only separator and there is none.
std::string refExt(const std::string& s) {
  size_t slash = s.rfind('/');
  size_t back = s.rfind('\\');
  size_t dot = s.rfind('.');
  if (dot == std::string::npos) return "";
  size_t firstOfLast = std::string::npos;  // the smaller of the two separator positions
  if (slash != std::string::npos) firstOfLast = slash;
  if (back != std::string::npos && (firstOfLast == std::string::npos || back < firstOfLast))
    firstOfLast = back;
  if (firstOfLast != std::string::npos && dot < firstOfLast) return "";
  return lower(s.substr(dot + 1));
}

// Keeps the closing separator and lowers the directory part: "Src/Main.cpp" gives "src/", while
// "Main.cpp" gives ".".
std::string refPath(const std::string& s) {
  size_t sep = lastSep(s);
  if (sep == std::string::npos) return ".";
  return lower(s.substr(0, sep + 1));
}

bool refMatch(const std::string& in, const std::string& pat) {
  if (in == pat) return true;
  // Needs its own test: by the extension rule below, "*.*" has the extension "*" and would not
  // match "a.h".
  if (pat == "*.*") return true;
  // Extensions are compared lowered, so "*.cpp" matches "A.CPP". A name without an extension has
  // an empty one, which is also what the pattern "*." asks for.
  if (pat.find("*.") != std::string::npos && refExt(in) == refExt(pat)) return true;
  // Names are compared with their case: "foo.*" matches "foo.tar.gz", whose bare name is "foo",
  // but not "Foo.h".
  if (pat.find(".*") != std::string::npos && refName(in, false) == refName(pat, false)) return true;
  return false;
}

void checkPathOps(const std::string& s) {
  const std::string lo = Path::toLower(s);
  const std::string up = Path::toUpper(s);
  // Must come before the loop, which indexes both results by positions in s.
  require(lo.size() == s.size() && up.size() == s.size(), "case change keeps the length");
  for (size_t i = 0; i < s.size(); ++i) {
    require(lo[i] == lowerAscii(s[i]), "toLower changes ASCII capitals only");
    require(up[i] == upperAscii(s[i]), "toUpper changes ASCII small letters only");
  }
  const std::string name = Path::getName(s, true);
  const std::string bare = Path::getName(s, false);
  require(name.find('/') == std::string::npos, "getName(x, true) holds no '/'");
  // A backslash may stay in the name when a "/" decided the split: "a/b\c" gives "b\c".
  require(s.find('/') != std::string::npos || name.find('\\') == std::string::npos,
          "without '/', getName(x, true) holds no backslash");
  require(bare.find('.') == std::string::npos, "getName(x, false) holds no dot");
  require(name.compare(0, bare.size(), bare) == 0, "getName(x, false) is a prefix of the name");
  require(name == refName(s, true) && bare == refName(s, false), "getName follows the rules");
  const std::string ext = Path::getExt(s);
  require(ext == refExt(s), "getExt follows the rules");
  require(ext.find('.') == std::string::npos && ext == lower(ext), "extension: no dot, lowercase");
  require(Path::getPath(s) == refPath(s), "getPath follows the rules");
}

void checkJoin(const std::string& dir, const std::string& name) {
  const std::string joined = Path::fileSpec(dir, name);
  // The size test comes first because the subtraction is unsigned: for a shorter result it would
  // wrap round, and compare would throw instead of reporting the broken rule.
  require(joined.size() >= name.size() &&
              joined.compare(joined.size() - name.size(), name.size(), name) == 0,
          "fileSpec ends with the name");
  // With an empty directory only the ending is checked; dir.back() below needs at least one
  // character.
  if (dir.empty()) return;
  require(joined.compare(0, dir.size(), dir) == 0, "fileSpec starts with the directory");
  const char last = dir.back();
  if (last == '/' || last == '\\') {
    require(joined.size() == dir.size() + name.size(), "no separator added after one");
  } else {
    require(joined.size() == dir.size() + 1 + name.size(), "one separator added");
    const char sep = joined[dir.size()];
    // A backslash is expected only when the directory holds one and no "/": "a\b" is joined with a
    // backslash, "a/b\c" and plain "a" with "/".
    const char want =
        dir.find('/') == std::string::npos && dir.find('\\') != std::string::npos ? '\\' : '/';
    require(sep == want, "fileSpec chooses the separator by the rules");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(p, '\0', size));
  const std::string input(p, nul != nullptr ? nul : p + size);
  // The pattern runs to the end of the input, so it may hold further NUL bytes. An input without
  // one is tested against the catch-all.
  const std::string pattern = nul != nullptr ? std::string(nul + 1, p + size) : "*.*";

  const bool m = match(input, pattern);
  require(m == refMatch(input, pattern), "match follows the rules");
  require(match(input, input), "a name matches itself");
  require(match(input, "*.*"), "the catch-all matches everything");
  const bool entry = Directory::entryMatches(input, pattern);
  // Without a backslash the input is compared whole, even if it holds a "/".
  const bool entryRef = input.find('\\') == std::string::npos
                            ? refMatch(input, pattern)
                            : refMatch(refName(input, true), pattern);
  require(entry == entryRef, "entryMatches tests the part after the last backslash");

  checkPathOps(input);
  checkPathOps(pattern);
  checkJoin(input, pattern);
  return 0;
}
