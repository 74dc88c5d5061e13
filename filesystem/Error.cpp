#include "filesystem/Error.h"

#include <cstring>

namespace FileSystem {

std::string errorText(int err) {
  char buf[256];
  // The GNU strerror_r: the answer may or may not be written into `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string Error::message() const { return hasPath ? text + ": " + path : text; }

}  // namespace FileSystem
