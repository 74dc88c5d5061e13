#pragma once

// What a search did, as the search program reports it at the end: on standard error
// with --stats, as the last object of --json. A plain value.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "executive/Progress.h"

namespace Summary {

// Why a search ended before it had searched everything.
enum class StopReason { none, maxFiles, timeout, readerGone, signal };

struct Counts {
  std::uint64_t found = 0;      // paths the walk passed on
  // With --index: the files matching the patterns that the index kept from the
  // searchers (found + ruled out is what a plain search finds); 0 when the store
  // could not be used. Empty in a plain search, whose lines do not name it.
  std::optional<std::uint64_t> ruledOut;
  std::uint64_t searched = 0;   // files read to an answer
  std::uint64_t bytesRead = 0;  // bytes read from them
  std::uint64_t matching = 0;   // match lines reported
  std::uint64_t errors = 0;     // error entries reported
  std::uint64_t cutShort = 0;   // files a stop left without an answer
  double elapsedSeconds = 0;    // wall time from the start
  bool complete = true;         // whether everything was searched
  StopReason stoppedBy = StopReason::none;
};

// The name of a stop reason as --json gives it; null for none.
inline const char* reasonName(StopReason r) {
  switch (r) {
    case StopReason::maxFiles:
      return "max-files";
    case StopReason::timeout:
      return "timeout";
    case StopReason::readerGone:
      return "reader-gone";
    case StopReason::signal:
      return "signal";
    case StopReason::none:
      break;
  }
  return nullptr;
}

// An amount of bytes as "410 MB", "12 kB" or "512 bytes" (decimal units, cut, not
// rounded), with commas between groups of three digits.
inline std::string bytesText(std::uint64_t bytes) {
  if (bytes >= 1000 * 1000) return Progress::withThousands(bytes / (1000 * 1000)) + " MB";
  if (bytes >= 1000) return Progress::withThousands(bytes / 1000) + " kB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The --stats line, in the progress line's style: "search: 31,749 found, 31,749
// searched, 410 MB read, 20,425 matching, 0 errors, 0.19 s", with ", N cut short"
// before the time when a stop left files without an answer, and "N ruled out by the
// index, " after the found ones with --index.
inline std::string statsLine(const Counts& c) {
  using Progress::withThousands;
  std::string line = "search: ";
  line.append(withThousands(c.found)).append(" found, ");
  if (c.ruledOut) line.append(withThousands(*c.ruledOut)).append(" ruled out by the index, ");
  line.append(withThousands(c.searched)).append(" searched, ");
  line.append(bytesText(c.bytesRead)).append(" read, ");
  line.append(withThousands(c.matching)).append(" matching, ");
  line.append(withThousands(c.errors)).append(c.errors == 1 ? " error, " : " errors, ");
  if (c.cutShort != 0) line.append(withThousands(c.cutShort)).append(" cut short, ");
  const long long hundredths =
      c.elapsedSeconds <= 0 ? 0 : static_cast<long long>(c.elapsedSeconds * 100);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%02lld s", hundredths / 100, hundredths % 100);
  line.append(seconds);
  return line;
}

}  // namespace Summary
