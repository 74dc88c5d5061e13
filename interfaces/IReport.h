#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "interfaces/Export.h"

// What the searchers, the walk and the Conveyor tell a sink: one typed entry per
// result or failure, with its kind, the error value, the path and the walk position.
// A sink reads the parts it wants; a sink that keeps strings only (ISave) gets the
// entry's one line (see Report::line).
namespace Report {

// The position of an entry that has none: it sorts after every walk position.
inline constexpr std::uint64_t kNoPosition = UINT64_MAX;

enum class Kind : std::uint8_t {
  match,           // `path` holds the search text
  fileError,       // `path` could not be searched: `text` says why
  directoryError,  // the directory `path` could not be listed: `text` says why
  walkStopped,     // the walk ended early: `text` says why; no path
  searchStopped,   // the whole search ended early: `text` says why; no path
  searcherFailed,  // one searcher ended by a failure that names no file: `text`; no path
  // Kinds that carry more (a matching line, which may come in pieces so that no line is
  // ever one value) come with fields of their own below.
};

// One entry, borrowed: the views stay valid only for the report() call that gets it.
struct Entry {
  Kind kind = Kind::match;
  int error = 0;                         // errno when known; 0 when `text` is all there is
  std::string_view text;                 // what went wrong; empty for a match
  std::string_view path;                 // the file or directory; empty when the kind has none
  std::uint64_t position = kNoPosition;  // walk position of the path, or where the walk stood
  // For a match of a search for several texts that asks which ones each file holds:
  // the indexes of every text the file holds, in increasing order; empty otherwise.
  std::span<const std::uint32_t> texts{};

  static Entry match(std::string_view path, std::uint64_t position) {
    return Entry{Kind::match, 0, {}, path, position, {}};
  }
  // Whether the kind names a path (an empty path still is one).
  bool hasPath() const {
    return kind == Kind::match || kind == Kind::fileError || kind == Kind::directoryError;
  }
  bool isError() const { return kind != Kind::match; }
};

// The entry as one line: a match's path; "<text>: <path>" for a file or directory that
// failed; "the walk stopped: <text>", "the search stopped: <text>"; a searcher's
// failure alone. Appends to `out`, so that a caller may reuse its buffer.
inline void appendLine(const Entry& e, std::string& out) {
  switch (e.kind) {
    case Kind::match:
      out.append(e.path);
      return;
    case Kind::fileError:
    case Kind::directoryError:
      out.append(e.text).append(": ").append(e.path);
      return;
    case Kind::walkStopped:
      out.append("the walk stopped: ").append(e.text);
      return;
    case Kind::searchStopped:
      out.append("the search stopped: ").append(e.text);
      return;
    case Kind::searcherFailed:
      out.append(e.text);
      return;
  }
}

inline std::string line(const Entry& e) {
  std::string out;
  appendLine(e, out);
  return out;
}

}  // namespace Report

// A sink of typed entries. Implementations say whether they may be called from several
// threads at once.
class SWARM_EXPORT IReport {
 public:
  // Takes one entry; copies what it keeps. Exceptions pass to the producer.
  virtual void report(const Report::Entry& entry) = 0;

 protected:
  ~IReport() = default;
};
