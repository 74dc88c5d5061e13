#pragma once

// How the project tells a person about a failure: the system's text of an error
// number and, when the failure concerns a path, that path, joined as
// "<system text>: <path>" (the form of the entries under "Errors" in a report).
// Plain values and functions without state: safe to use from any number of threads.

#include <cstdint>
#include <string>
#include <utility>

#include "interfaces/Export.h"
#include "interfaces/IReport.h"

namespace FileSystem {

// The system's description of the error number `err`, as strerror gives it ("No
// such file or directory"; "Unknown error 99999" for a number it does not know).
SWARM_EXPORT std::string errorText(int err);

// One failure as it is reported. A plain value.
struct SWARM_EXPORT Error {
  std::string text;      // what went wrong, for example errorText(errno)
  std::string path;      // the path it concerns, when hasPath
  bool hasPath = false;  // whether it concerns a path; an empty path is still one
  int code = 0;          // the error number, when the failure has one

  // The failure of the error number `err`, concerning no path.
  static Error ofErrno(int err) { return Error{errorText(err), std::string(), false, err}; }
  // The failure of the error number `err` concerning `path`.
  static Error ofErrno(int err, std::string path) {
    return Error{errorText(err), std::move(path), true, err};
  }

  // "<text>: <path>", or the text alone when it concerns no path.
  std::string message() const;
};

// Reports `e` to `sink` as one entry of `kind` (an error kind) at `position`, which may
// be Report::kNoPosition. Exceptions from the sink pass to the caller.
SWARM_EXPORT void reportError(IReport& sink, Report::Kind kind, const Error& e,
                              std::uint64_t position);

}  // namespace FileSystem
