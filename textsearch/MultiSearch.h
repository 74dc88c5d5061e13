#pragma once

// The search for several fixed texts or regular expressions at once, line by line:
// what a search runs when it has more than one text, or expressions. One compiled
// database of every text, made once before the search and shared by every scanner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/Export.h"
#include "textsearch/BlockSearch.h"

struct hs_database;
struct hs_scratch;

namespace FileSystem {

// What one search looks for.
struct TextQuery {
  std::vector<std::string> texts;   // in the order given: a text's index is its place here
  bool regex = false;               // every text is a regular expression
  CaseMode mode = CaseMode::exact;  // ignoreAscii: ASCII letters match either case
  bool allTexts = false;            // a file matches only when it holds every text (on any lines)
  bool wantTexts = false;  // tell which texts each matching file holds: reads on past a match
};

// The compiled form of a TextQuery. A text matches a file when it occurs within one
// line of it (a line is the bytes between newlines; for an expression a class, `.` or
// `\s` never takes the newline, and `^` and `$` match at each line's start and end).
// The empty text matches every file that can be opened; a fixed text holding a
// newline never matches. Immutable once compiled: any number of threads may use it,
// each through its own Scratch.
class SWARM_EXPORT MultiSearch {
 public:
  // The query compiled; null with `why` set to one line (naming the text at fault and
  // the engine's reason) when it cannot be.
  static std::shared_ptr<const MultiSearch> compile(const TextQuery& query, std::string& why);
  ~MultiSearch();
  MultiSearch(const MultiSearch&) = delete;
  MultiSearch& operator=(const MultiSearch&) = delete;

  const TextQuery& query() const { return query_; }
  std::size_t count() const { return query_.texts.size(); }
  // The longest fixed text's length (0 for expressions): how far a range reads past
  // its end, less one byte.
  std::size_t longestText() const { return longest_; }
  // Whether a file is settled by what is known of it without a read: texts that
  // always match (empty) already decide it, or none can ever match.
  bool alwaysMatches() const { return always_; }
  bool neverMatches() const { return never_; }
  // Whether a scan reads on past a match, to find every text (allTexts or wantTexts).
  bool collects() const { return query_.allTexts || query_.wantTexts; }
  // Whether a file that holds the texts `found` (indexes, distinct) matches.
  bool satisfiedBy(const std::vector<std::uint32_t>& found) const;
  // The texts every file holds (the empty ones), increasing.
  const std::vector<std::uint32_t>& alwaysTexts() const { return alwaysTexts_; }

  // One thread's working memory for scans of this search. Move-only.
  class SWARM_EXPORT Scratch {
   public:
    explicit Scratch(const MultiSearch& search);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

   private:
    friend class MultiScan;
    hs_scratch* scratch_ = nullptr;
  };

 private:
  friend class MultiScan;
  MultiSearch() = default;
  TextQuery query_;
  hs_database* stream_ = nullptr;  // every text that can match, stream mode; may be null
  // Engine id -> text index (texts that never match or always match are not compiled).
  std::vector<std::uint32_t> idToText_;
  std::vector<std::uint32_t> alwaysTexts_;  // texts found in every file (empty ones)
  std::size_t longest_ = 0;
  bool always_ = false;
  bool never_ = false;
};

}  // namespace FileSystem
