#include "filesystem/Error.h"

#include <cstring>

#include "interfaces/ISaveError.h"
#include "interfaces/ISavePositioned.h"

namespace FileSystem {

std::string errorText(int err) {
  char buf[256];
  // The GNU strerror_r: the answer may or may not be written into `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string Error::message() const { return hasPath ? text + ": " + path : text; }

void saveError(ISave& sink, const Error& e, std::uint64_t position) {
  if (auto* parts = dynamic_cast<ISaveError*>(&sink)) {
    parts->saveError(e.text, e.path, position);
    return;
  }
  std::string entry = e.message();
  if (auto* at = dynamic_cast<ISavePositioned*>(&sink))
    at->savePositioned(entry, position);
  else
    sink.save(entry);
}

}  // namespace FileSystem
