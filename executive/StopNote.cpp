/*
 * Recognises stop entries by kind and error flag, never by text, and builds the out-of-memory one
 * so that it passes that same check.
 */
#include "executive/StopNote.h"

#include <cerrno>
#include <string>

#include "filesystem/Error.h"

namespace StopNote {

bool saysWhyStopped(const Results::Entry& e) {
  return e.isError &&
         (e.kind == Report::Kind::walkStopped || e.kind == Report::Kind::searchStopped);
}

Results::Entry outOfMemory() {
  Results::Entry e;
  e.kind = Report::Kind::searchStopped;
  e.isError = true;
  e.text = std::string("the search stopped: ").append(FileSystem::errorText(ENOMEM));
  return e;
}

}  // namespace StopNote
