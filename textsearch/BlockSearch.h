#pragma once

// The in-memory search for a fixed text: where it first occurs in a range of bytes.
// Lines mean nothing here; the text scanner (TextScanner.h) builds the line rule on
// top of it.

#include <array>
#include <cstddef>
#include <string>

#include "interfaces/Export.h"

namespace FileSystem {

// How the bytes of the text compare with those of the data.
enum class CaseMode {
  exact,        // byte for byte
  ignoreAscii,  // an ASCII letter matches itself in either case; every other byte exactly
};

// Finds one fixed text in byte ranges. The constructor studies the text once: it
// chooses the three bytes a vector filter tests first (the rarest in source code and
// prose) and the vector loop this CPU runs. Immutable afterwards: `find` may be
// called from any number of threads at once. Owns a copy of the text.
class SWARM_EXPORT BlockSearch {
 public:
  explicit BlockSearch(std::string text);
  // The search in the given case mode; CaseMode::exact is the search above.
  BlockSearch(std::string text, CaseMode mode);

  // The first occurrence of the text in [data, data + size), or nullptr; `data`
  // itself for the empty text.
  const char* find(const char* data, size_t size) const;
  const std::string& text() const { return text_; }
  CaseMode caseMode() const { return mode_; }
  // Indexes in text() of the bytes the filter tests, rarest first. A text shorter
  // than three bytes repeats its last index.
  const std::array<size_t, 3>& filterPositions() const { return filterAt_; }

 private:
  using FilterLoop = const char* (*)(const char*, size_t, const char*, size_t, const size_t*,
                                     size_t*);

  std::string text_;
  CaseMode mode_ = CaseMode::exact;
  // With CaseMode::ignoreAscii: the text with its ASCII capitals lowered, which is
  // what the search compares. Empty otherwise.
  std::string compared_;
  std::array<size_t, 3> filterAt_{};
  FilterLoop loop_ = nullptr;  // the vector loop; nullptr: the scalar search alone
};

}  // namespace FileSystem
