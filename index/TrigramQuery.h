#pragma once

// What a file's trigrams must hold for the file to hold a match of a search: an AND/OR
// tree of (folded) trigrams, or one of its two ends: "requires nothing" (every file may
// match) and "matches nothing" (no file can). Built from the search's texts, or from
// its regular expressions (RegexTrigrams.h); asked of a file's trigram filter, which
// answers "may hold" for a trigram it cannot rule out, so a query rules a file out only
// when the filter proves the file cannot satisfy it. Simplified as it is built (AND with
// "requires nothing" is the other side, OR with it is "requires nothing"; the ends
// absorb the other way for "matches nothing") and bounded in size: an AND past the
// bound keeps what it has (weaker, still true of every match), an OR past it requires
// nothing. A plain value, internal to the index; const members safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace swarmindex {

class TrigramQuery {
 public:
  // The trigrams and operators a query holds at most.
  static constexpr std::size_t kMostNodes = 2048;

  // Requires nothing.
  TrigramQuery() = default;
  static TrigramQuery anything() { return {}; }
  static TrigramQuery nothing();
  static TrigramQuery trigram(std::uint32_t t);
  // Every one of `trigrams`: requires nothing when there are none.
  static TrigramQuery allOf(const std::vector<std::uint32_t>& trigrams);
  // Every folded trigram of `text` (requires nothing when it is shorter than 3 bytes).
  static TrigramQuery ofText(std::string_view text);
  static TrigramQuery both(TrigramQuery a, TrigramQuery b);
  static TrigramQuery either(TrigramQuery a, TrigramQuery b);
  // A query of at most `most` nodes (at least 1) that every file admitted by this one
  // satisfies: ANDs keep what fits, ORs share the room among their parts (and require
  // nothing when a part cannot keep anything).
  TrigramQuery shrunk(std::size_t most) const;
  // Each of `parts` shrunk to its share of the bound, joined by AND (`all`) or OR: a
  // search of many texts keeps a few trigrams of each rather than losing them all.
  static TrigramQuery joinShared(std::vector<TrigramQuery> parts, bool all);

  // What a file must hold to hold one of the fixed `texts` (`allTexts`: every one),
  // each on a line: a text that holds a newline is never found, and the empty text is
  // found in every file.
  static TrigramQuery ofTexts(const std::vector<std::string>& texts, bool allTexts);

  bool requiresNothing() const { return kind_ == Kind::anything; }
  bool matchesNothing() const { return kind_ == Kind::nothing; }
  std::size_t size() const { return size_; }

  // Whether a file whose filter is `filter` (anything with a const
  // `bool mayContain(std::uint32_t)`) may satisfy the query.
  template <class Filter>
  bool admits(const Filter& filter) const {
    switch (kind_) {
      case Kind::anything:
        return true;
      case Kind::nothing:
        return false;
      case Kind::trigram:
        return filter.mayContain(trigram_);
      case Kind::all:
        for (const TrigramQuery& p : parts_)
          if (!p.admits(filter)) return false;
        return true;
      case Kind::any:
        for (const TrigramQuery& p : parts_)
          if (p.admits(filter)) return true;
        return false;
    }
    return true;
  }

  // A readable form, the same for queries equal but for the order of their parts:
  // "*" requires nothing, "-" matches nothing, a trigram its three bytes (bytes outside
  // printable ASCII as \xhh), an AND its parts in parentheses apart by spaces, an OR
  // its parts in parentheses apart by "|"; sorted within each.
  std::string describe() const;

 private:
  enum class Kind : std::uint8_t { anything, nothing, trigram, all, any };
  Kind kind_ = Kind::anything;
  std::uint32_t trigram_ = 0;
  std::vector<TrigramQuery> parts_;  // of an AND or an OR: two or more, none of its own kind
  std::size_t size_ = 1;

  static TrigramQuery join(Kind kind, TrigramQuery a, TrigramQuery b);
  bool sameAs(const TrigramQuery& o) const;
};

}  // namespace swarmindex
