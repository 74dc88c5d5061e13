#include "index/RegexTrigrams.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "utility/AsciiFold.h"

// Each piece of the expression is read into what every match of it is known to be:
// either one of a small set of exact strings, or, when that set is not known or grew
// too large, a query every match satisfies with the strings every match begins with
// (its prefixes) and ends with (its suffixes), each cut to its 2 bytes at the seam once
// its trigrams are in the query. Concatenation crosses the sets, and so finds the
// trigrams that span the seam of two pieces; alternation unites them. A set past
// kMostStrings is not kept: the piece then says nothing of its strings.

namespace swarmindex {

namespace {

constexpr std::size_t kMostStrings = 64;
// Groups within groups the reader follows; past that, the whole expression requires
// nothing (and the reader's stack stays small).
constexpr int kDeepest = 256;

using Strings = std::set<std::string>;

struct Piece {
  bool exact = false;
  Strings strings;                      // exact: every match is one of these
  Strings prefixes{""}, suffixes{""};   // not exact: every match begins, ends, with one
  bool canBeEmpty = true;               // not exact: a match may be empty
  TrigramQuery match;                   // not exact: every match satisfies it
};

Piece anyPiece() { return {}; }

Piece exactPiece(Strings s) {
  Piece p;
  p.exact = true;
  p.strings = std::move(s);
  return p;
}

// Every string of `a` followed by every string of `b`; none past kMostStrings.
std::optional<Strings> cross(const Strings& a, const Strings& b) {
  if (a.size() * b.size() > kMostStrings) return std::nullopt;
  Strings out;
  for (const std::string& x : a)
    for (const std::string& y : b) out.insert(x + y);
  return out;
}

// `a` and `b`; {""} (nothing known) past kMostStrings.
Strings unite(const Strings& a, const Strings& b) {
  Strings out = a;
  out.insert(b.begin(), b.end());
  if (out.size() > kMostStrings) return {""};
  return out;
}

// What a match holds when it holds one of `s`.
TrigramQuery queryOfSet(const Strings& s) {
  TrigramQuery q = TrigramQuery::nothing();
  for (const std::string& x : s) q = TrigramQuery::either(std::move(q), TrigramQuery::ofText(x));
  return q;
}

// The strings of `s` cut to their first (`front`) or last 2 bytes.
Strings cut(const Strings& s, bool front) {
  Strings out;
  for (const std::string& x : s)
    out.insert(x.size() <= 2 ? x : front ? x.substr(0, 2) : x.substr(x.size() - 2));
  return out;
}

// The prefixes and suffixes' trigrams taken into the query, the sets cut.
void settle(Piece& p) {
  p.match = TrigramQuery::both(std::move(p.match), queryOfSet(p.prefixes));
  p.match = TrigramQuery::both(std::move(p.match), queryOfSet(p.suffixes));
  p.prefixes = cut(p.prefixes, true);
  p.suffixes = cut(p.suffixes, false);
}

// `p` said as a query with prefixes and suffixes rather than its exact strings.
void loosen(Piece& p) {
  if (!p.exact) return;
  p.exact = false;
  p.match = queryOfSet(p.strings);
  p.prefixes = cut(p.strings, true);
  p.suffixes = cut(p.strings, false);
  p.canBeEmpty = p.strings.count("") != 0;
  p.strings.clear();
}

Piece concat(Piece x, Piece y) {
  if (x.exact && y.exact) {
    if (auto s = cross(x.strings, y.strings)) return exactPiece(std::move(*s));
    loosen(x);
    loosen(y);
  }
  if (x.exact && x.strings.size() * y.prefixes.size() > kMostStrings) loosen(x);
  if (y.exact && x.suffixes.size() * y.strings.size() > kMostStrings) loosen(y);
  Piece r;
  r.canBeEmpty = (x.exact ? x.strings.count("") != 0 : x.canBeEmpty) &&
                 (y.exact ? y.strings.count("") != 0 : y.canBeEmpty);
  r.match = TrigramQuery::both(std::move(x.match), std::move(y.match));
  if (x.exact) {
    r.prefixes = *cross(x.strings, y.prefixes);
  } else {
    r.prefixes = x.canBeEmpty ? unite(x.prefixes, y.exact ? y.strings : y.prefixes) : x.prefixes;
  }
  if (y.exact) {
    r.suffixes = *cross(x.suffixes, y.strings);
  } else {
    r.suffixes = y.canBeEmpty ? unite(y.suffixes, x.exact ? x.strings : x.suffixes) : y.suffixes;
  }
  if (!x.exact && !y.exact) {
    // A match holds some suffix of x's followed by some prefix of y's.
    if (auto seam = cross(x.suffixes, y.prefixes))
      r.match = TrigramQuery::both(std::move(r.match), queryOfSet(*seam));
  }
  settle(r);
  return r;
}

Piece alternate(Piece x, Piece y) {
  if (x.exact && y.exact) {
    Strings s = x.strings;
    s.insert(y.strings.begin(), y.strings.end());
    if (s.size() <= kMostStrings) return exactPiece(std::move(s));
    return anyPiece();
  }
  loosen(x);
  loosen(y);
  Piece r;
  r.canBeEmpty = x.canBeEmpty || y.canBeEmpty;
  r.match = TrigramQuery::either(std::move(x.match), std::move(y.match));
  r.prefixes = unite(x.prefixes, y.prefixes);
  r.suffixes = unite(x.suffixes, y.suffixes);
  return r;
}

// One or more matches of `x` in a row: each begins and ends with a match of x, and
// holds one.
Piece repeated(Piece x) {
  loosen(x);
  return x;
}

Piece byteSet(const std::bitset<256>& bytes) {
  Strings s;
  for (int c = 0; c < 256; ++c)
    if (bytes[c]) s.insert(std::string(1, static_cast<char>(c)));
  return exactPiece(std::move(s));
}

// The reader: each parse function leaves `ok_` false when the expression holds what
// it does not read for sure; the whole expression then requires nothing.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  TrigramQuery read() {
    Piece whole = alternation(0);
    if (!ok_ || at_ != p_.size()) return TrigramQuery::anything();
    if (whole.exact) return queryOfSet(whole.strings);
    settle(whole);
    return whole.match;
  }

 private:
  std::string_view p_;
  std::size_t at_ = 0;
  bool ok_ = true;

  bool more() const { return at_ < p_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(p_[at_]); }

  Piece fail() {
    ok_ = false;
    return anyPiece();
  }

  Piece alternation(int depth) {
    if (depth > kDeepest) return fail();
    Piece r = sequence(depth);
    while (ok_ && more() && peek() == '|') {
      ++at_;
      r = alternate(std::move(r), sequence(depth));
    }
    return r;
  }

  Piece sequence(int depth) {
    Piece r = exactPiece({""});
    while (ok_ && more() && peek() != '|' && peek() != ')') r = concat(std::move(r), repeat(depth));
    return r;
  }

  Piece repeat(int depth) {
    Piece atom = this->atom(depth);
    if (!ok_ || !more()) return atom;
    const unsigned char q = peek();
    long least = 0;
    if (q == '*' || q == '+' || q == '?') {
      ++at_;
      least = q == '+' ? 1 : 0;
      if (q == '?') atom = alternate(std::move(atom), exactPiece({""}));
    } else if (q == '{') {
      if (!bounds(least)) return fail();
    } else {
      return atom;
    }
    if (more() && (peek() == '?' || peek() == '+')) ++at_;  // lazy or possessive: the same strings
    if (more() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) return fail();
    if (q == '?') return atom;
    return least >= 1 ? repeated(std::move(atom)) : anyPiece();
  }

  // A count {n}, {n,} or {n,m}; its least count in `least`. False for anything else.
  bool bounds(long& least) {
    std::size_t i = at_ + 1;
    const auto number = [&](long& n) {
      const std::size_t from = i;
      n = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9' && i - from < 6)
        n = n * 10 + (p_[i++] - '0');
      return i > from && (i >= p_.size() || p_[i] < '0' || p_[i] > '9');
    };
    long most = 0;
    if (!number(least)) return false;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (i < p_.size() && p_[i] != '}' && (!number(most) || most < least)) return false;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    at_ = i + 1;
    return true;
  }

  Piece literal(unsigned char c) {
    // A newline is never within a line's match, and bytes from 0x80 up may be read by
    // the engine as part of a character: neither is taken as a byte of the match.
    if (c == '\n' || c >= 0x80) return anyPiece();
    return exactPiece({std::string(1, static_cast<char>(MyUtil::foldByte(c)))});
  }

  Piece atom(int depth) {
    const unsigned char c = peek();
    ++at_;
    switch (c) {
      case '.':
        return anyPiece();
      case '^':
      case '$':
        return exactPiece({""});
      case '(': {
        if (more() && peek() == '?') {
          if (at_ + 1 < p_.size() && p_[at_ + 1] == ':') {
            at_ += 2;
          } else {
            return fail();  // look-around, options, names, comments
          }
        }
        Piece inner = alternation(depth + 1);
        if (!ok_ || !more() || peek() != ')') return fail();
        ++at_;
        return inner;
      }
      case ')':
      case '*':
      case '+':
      case '?':
      case '{':
        return fail();
      case '[':
        return charClass();
      case '\\':
        return escape();
      default:
        return literal(c);
    }
  }

  // The byte an escape outside a class stands for (`single`), a zero-width escape
  // (`zeroWidth`), or a class of many bytes (`wide`); false for one not read here.
  enum class Escape { single, zeroWidth, wide };
  bool escaped(bool inClass, Escape& kind, unsigned char& byte) {
    if (!more()) return false;
    const unsigned char c = peek();
    ++at_;
    kind = Escape::single;
    switch (c) {
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
      case 'h': case 'H': case 'v': case 'V':
        kind = Escape::wide;
        return true;
      case 'n':
        byte = '\n';
        return true;
      case 't':
        byte = '\t';
        return true;
      case 'r':
        byte = '\r';
        return true;
      case 'f':
        byte = '\f';
        return true;
      case 'a':
        byte = 0x07;
        return true;
      case 'e':
        byte = 0x1b;
        return true;
      case 'b':
        if (inClass) {
          byte = 0x08;
        } else {
          kind = Escape::zeroWidth;
        }
        return true;
      case 'B': case 'A': case 'z': case 'Z': case 'G':
        kind = Escape::zeroWidth;
        return !inClass;
      case 'x': {
        const auto hex = [](char h) {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        if (at_ + 1 >= p_.size()) return false;
        const int hi = hex(p_[at_]), lo = hex(p_[at_ + 1]);
        if (hi < 0 || lo < 0) return false;
        if (at_ + 2 < p_.size() && hex(p_[at_ + 2]) >= 0) return false;
        at_ += 2;
        byte = static_cast<unsigned char>(hi * 16 + lo);
        return true;
      }
      default:
        // Punctuation stands for itself; letters and digits not named above mean what
        // this reader does not follow (back-references, properties, quoting).
        if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
          return false;
        byte = c;
        return true;
    }
  }

  Piece escape() {
    Escape kind;
    unsigned char byte = 0;
    if (!escaped(false, kind, byte)) return fail();
    if (kind == Escape::zeroWidth) return exactPiece({""});
    if (kind == Escape::wide) return anyPiece();
    return literal(byte);
  }

  Piece charClass() {
    bool negated = false, wide = false;
    if (more() && peek() == '^') {
      negated = true;
      ++at_;
    }
    std::bitset<256> bytes;
    bool first = true;
    while (true) {
      if (!more()) return fail();
      unsigned char c = peek();
      if (c == ']' && !first) {
        ++at_;
        break;
      }
      first = false;
      ++at_;
      bool isByte = true;
      if (c == '\\') {
        Escape kind;
        if (!escaped(true, kind, c)) return fail();
        if (kind == Escape::wide) {
          wide = true;
          isByte = false;
        }
      } else if (c == '[' && more() && peek() == ':') {
        const std::size_t end = p_.find(":]", at_ + 1);
        if (end == std::string_view::npos) return fail();
        at_ = end + 2;
        wide = true;
        isByte = false;
      } else if (c == '[' && more() && (peek() == '=' || peek() == '.')) {
        return fail();
      }
      if (!isByte) {
        if (more() && peek() == '-' && at_ + 1 < p_.size() && p_[at_ + 1] != ']') return fail();
        continue;
      }
      unsigned char last = c;
      if (more() && peek() == '-' && at_ + 1 < p_.size() && p_[at_ + 1] != ']') {
        ++at_;
        unsigned char hi = peek();
        ++at_;
        if (hi == '\\') {
          Escape kind;
          if (!escaped(true, kind, hi) || kind != Escape::single) return fail();
        } else if (hi == '[') {
          return fail();
        }
        if (hi < c) return fail();
        last = hi;
      }
      for (int b = c; b <= last; ++b) bytes.set(static_cast<std::size_t>(b));
    }
    if (negated || wide) return anyPiece();
    std::bitset<256> folded;
    for (int b = 0; b < 256; ++b) {
      if (!bytes[b]) continue;
      // As for a literal: such a byte is not taken as a byte of the match.
      if (b == '\n' || b >= 0x80) return anyPiece();
      folded.set(MyUtil::foldByte(static_cast<unsigned char>(b)));
    }
    if (folded.count() > 8 || folded.none()) return anyPiece();
    return byteSet(folded);
  }
};

}  // namespace

TrigramQuery queryOfRegex(std::string_view pattern) { return Reader(pattern).read(); }

TrigramQuery queryOfTexts(const std::vector<std::string>& texts, bool regex, bool allTexts) {
  if (!regex) return TrigramQuery::ofTexts(texts, allTexts);
  std::vector<TrigramQuery> parts;
  parts.reserve(texts.size());
  for (const std::string& t : texts) parts.push_back(queryOfRegex(t));
  return TrigramQuery::joinShared(std::move(parts), allTexts);
}

}  // namespace swarmindex
