/*
 * Builds and reduces AND/OR trees of trigrams, so that the result asks no more of a file than what
 * it was built from. Texts become sorted trigram lists, and pairs of queries meet in both() and
 * either(), which settle the two end kinds first and leave real operators to join(). Each node
 * carries the node count of its subtree in size_, and join(), shrunk() and joinShared() divide the
 * kMostNodes budget by it. Where room runs out, an AND loses parts while an OR gives way to
 * "requires nothing".
 */
#include "index/TrigramQuery.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "index/TrigramFilter.h"

namespace swarmindex {

TrigramQuery TrigramQuery::nothing() {
  TrigramQuery q;
  q.kind_ = Kind::nothing;
  return q;
}

TrigramQuery TrigramQuery::trigram(std::uint32_t t) {
  TrigramQuery q;
  q.kind_ = Kind::trigram;
  q.trigram_ = t;
  return q;
}

TrigramQuery TrigramQuery::allOf(const std::vector<std::uint32_t>& trigrams) {
  // Sorting a copy brings equal trigrams together for unique(), and makes the ones kept past the
  // bound the lowest in value, whatever order the caller gave.
  std::vector<std::uint32_t> ts = trigrams;
  std::sort(ts.begin(), ts.end());
  ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
  // Past the bound the first ones stand for all: a match holds them too.
  if (ts.size() >= kMostNodes) ts.resize(kMostNodes - 1);
  if (ts.empty()) return anything();
  if (ts.size() == 1) return trigram(ts[0]);
  TrigramQuery q;
  q.kind_ = Kind::all;
  q.parts_.reserve(ts.size());
  for (std::uint32_t t : ts) q.parts_.push_back(trigram(t));
  // At most 2047 trigrams are left here, so with the AND node itself the count reaches 2048 at
  // most.
  q.size_ = ts.size() + 1;
  return q;
}

TrigramQuery TrigramQuery::ofText(std::string_view text) { return allOf(trigramsOf(text)); }

TrigramQuery TrigramQuery::both(TrigramQuery a, TrigramQuery b) {
  // This test comes first so that "matches nothing" wins over "requires nothing"; either() has the
  // opposite order. After these tests join() gets trigrams and operator nodes alone.
  if (a.kind_ == Kind::nothing || b.kind_ == Kind::nothing) return nothing();
  if (a.kind_ == Kind::anything) return b;
  if (b.kind_ == Kind::anything) return a;
  return join(Kind::all, std::move(a), std::move(b));
}

TrigramQuery TrigramQuery::either(TrigramQuery a, TrigramQuery b) {
  if (a.kind_ == Kind::anything || b.kind_ == Kind::anything) return anything();
  if (a.kind_ == Kind::nothing) return b;
  if (b.kind_ == Kind::nothing) return a;
  return join(Kind::any, std::move(a), std::move(b));
}

// Compares parts in order, so (abc|xyz) and (xyz|abc) count as different. join() then keeps both,
// which costs nodes but leaves the meaning as it was.
bool TrigramQuery::sameAs(const TrigramQuery& o) const {
  if (kind_ != o.kind_ || trigram_ != o.trigram_ || parts_.size() != o.parts_.size()) return false;
  for (size_t i = 0; i < parts_.size(); ++i)
    if (!parts_[i].sameAs(o.parts_[i])) return false;
  return true;
}

TrigramQuery TrigramQuery::join(Kind kind, TrigramQuery a, TrigramQuery b) {
  // The sum is taken before flattening and removal of duplicates, so it may exceed the size the
  // joined tree would have; the bound holds either way.
  if (a.size_ + b.size_ + 1 > kMostNodes) {
    // An AND may drop a side and still hold of every match; an OR may not.
    if (kind == Kind::any) return anything();
    return a.size_ >= b.size_ ? std::move(a) : std::move(b);
  }
  TrigramQuery q;
  q.kind_ = kind;
  // Trigrams are by far the likeliest parts in number, so their duplicates are found by hash;
  // nested operators are compared one by one.
  std::unordered_set<std::uint32_t> leaves;
  const auto add = [&](TrigramQuery&& p) {
    if (p.kind_ == Kind::trigram) {
      if (!leaves.insert(p.trigram_).second) return;
    } else {
      for (const TrigramQuery& have : q.parts_)
        if (have.sameAs(p)) return;
    }
    q.size_ += p.size_;
    q.parts_.push_back(std::move(p));
  };
  for (TrigramQuery* side : {&a, &b}) {
    // A side of the same kind gives up its parts and its own node: (abc bcd) of size 3 AND cde
    // becomes (abc bcd cde) of size 4.
    if (side->kind_ == kind) {
      for (TrigramQuery& p : side->parts_) add(std::move(p));
    } else {
      add(std::move(*side));
    }
  }
  // Two equal sides leave one part, which stands without an operator.
  if (q.parts_.size() == 1) return std::move(q.parts_[0]);
  return q;
}

TrigramQuery TrigramQuery::shrunk(std::size_t most) const {
  // A `most` of 0 returns the query unshrunk, so callers must pass at least 1.
  if (size_ <= most || most == 0) return *this;
  // The smallest AND takes three nodes, itself and two parts.
  if (kind_ == Kind::all && most < 3) {
    // No room for an AND node: one part that fits.
    for (const TrigramQuery& p : parts_) {
      TrigramQuery kept = p.shrunk(most);
      if (!kept.requiresNothing()) return kept;
    }
    return anything();
  }
  if (kind_ == Kind::all) {
    TrigramQuery q;
    q.kind_ = Kind::all;
    // One node is set aside for the AND. Parts are then served in order, each offered all the room
    // still left, so early parts may use it up. Skipping a part weakens the query but keeps it
    // true of each match.
    std::size_t room = most - 1;
    for (const TrigramQuery& p : parts_) {
      if (room == 0) break;
      TrigramQuery kept = p.shrunk(room);
      if (kept.size_ > room || kept.requiresNothing()) continue;
      room -= kept.size_;
      q.size_ += kept.size_;
      q.parts_.push_back(std::move(kept));
    }
    if (q.parts_.empty()) return anything();
    if (q.parts_.size() == 1) return std::move(q.parts_[0]);
    return q;
  }
  // An OR: each part its share, or nothing required.
  const std::size_t share = (most - 1) / parts_.size();
  // For two ANDs of four trigrams, `most` 5 gives each a share of (5 - 1) / 2 = 2, enough for one
  // trigram: (abc|uvw). With `most` 2 the share is 0, and dropping an alternative would rule out
  // files that match it.
  if (share == 0) return anything();
  TrigramQuery q;
  q.kind_ = Kind::any;
  for (const TrigramQuery& p : parts_) {
    TrigramQuery kept = p.shrunk(share);
    if (kept.requiresNothing() || kept.size_ > share) return anything();
    q.size_ += kept.size_;
    q.parts_.push_back(std::move(kept));
  }
  return q;
}

TrigramQuery TrigramQuery::joinShared(std::vector<TrigramQuery> parts, bool all) {
  // Without this, an OR of no parts would come out as "matches nothing", the value its loop starts
  // from.
  if (parts.empty()) return anything();
  // 256 parts get 2047 / 256 = 7 nodes each, room for an AND of six trigrams. Past 2047 parts the
  // share stays at 1 and the bound in join() takes over.
  const std::size_t share = std::max<std::size_t>(1, (kMostNodes - 1) / parts.size());
  TrigramQuery q = all ? anything() : nothing();
  for (TrigramQuery& p : parts) {
    TrigramQuery one = p.shrunk(share);
    q = all ? both(std::move(q), std::move(one)) : either(std::move(q), std::move(one));
  }
  return q;
}

TrigramQuery TrigramQuery::ofTexts(const std::vector<std::string>& texts, bool allTexts) {
  std::vector<TrigramQuery> parts;
  parts.reserve(texts.size());
  // A text across a newline is never found on a line; the empty one is in every file.
  for (const std::string& t : texts)
    parts.push_back(t.find('\n') != std::string::npos ? nothing() : ofText(t));
  return joinShared(std::move(parts), allTexts);
}

std::string TrigramQuery::describe() const {
  switch (kind_) {
    case Kind::anything:
      return "*";
    case Kind::nothing:
      return "-";
    case Kind::trigram: {
      std::string s;
      for (int shift = 16; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>(trigram_ >> shift);
        // The space, backslash, parentheses and bar are escaped too, since they are the notation's
        // own marks: the bytes 61 20 62 print as a\x20b.
        if (c > 0x20 && c < 0x7f && c != '\\' && c != '(' && c != ')' && c != '|') {
          s.push_back(static_cast<char>(c));
        } else {
          static const char kHex[] = "0123456789abcdef";
          s += "\\x";
          s.push_back(kHex[c >> 4]);
          s.push_back(kHex[c & 15]);
        }
      }
      return s;
    }
    case Kind::all:
    case Kind::any: {
      std::vector<std::string> parts;
      for (const TrigramQuery& p : parts_) parts.push_back(p.describe());
      // Sorting the printed parts, not the tree, makes the text independent of the order in which
      // the query was built.
      std::sort(parts.begin(), parts.end());
      std::string s = "(";
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) s += kind_ == Kind::all ? " " : "|";
        s += parts[i];
      }
      return s + ")";
    }
  }
  return "*";
}

}  // namespace swarmindex
