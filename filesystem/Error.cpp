#include "filesystem/Error.h"

#include <cstring>

namespace FileSystem {

std::string errorText(int err) {
  char buf[256];
  // The GNU strerror_r: the answer may or may not be written into `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string Error::message() const { return hasPath ? text + ": " + path : text; }

void reportError(IReport& sink, Report::Kind kind, const Error& e, std::uint64_t position) {
  sink.report(Report::Entry{kind, e.code, e.text, e.path, position});
}

}  // namespace FileSystem
