#pragma once

// How the project tells a person about a failure: the system's text of an error
// number and, when the failure concerns a path, that path, joined as
// "<system text>: <path>" (the form of the entries under "Errors" in a report).
// Plain values and functions without state: safe to use from any number of threads.

#include <cstdint>
#include <string>
#include <utility>

#include "interfaces/Export.h"
#include "interfaces/ISave.h"

namespace FileSystem {

// The system's description of the error number `err`, as strerror gives it ("No
// such file or directory"; "Unknown error 99999" for a number it does not know).
SWARM_EXPORT std::string errorText(int err);

// One failure as it is reported. A plain value.
struct SWARM_EXPORT Error {
  std::string text;      // what went wrong, for example errorText(errno)
  std::string path;      // the path it concerns, when hasPath
  bool hasPath = false;  // whether it concerns a path; an empty path is still one

  // The failure of the error number `err`, concerning no path.
  static Error ofErrno(int err) { return Error{errorText(err), std::string(), false}; }
  // The failure of the error number `err` concerning `path`.
  static Error ofErrno(int err, std::string path) {
    return Error{errorText(err), std::move(path), true};
  }

  // "<text>: <path>", or the text alone when it concerns no path.
  std::string message() const;
};

// Gives `e` to `sink` in the form the sink asks for: its parts apart when the sink is
// also an ISaveError, else joined (message()), at `position` when the sink is also an
// ISavePositioned, else through save(). `position` may be the "no position" value
// UINT64_MAX. Exceptions from the sink pass to the caller.
SWARM_EXPORT void saveError(ISave& sink, const Error& e, std::uint64_t position);

}  // namespace FileSystem
