#include "executive/StopNote.h"

#include <cerrno>
#include <string>

#include "filesystem/Error.h"

namespace StopNote {

bool saysWhyStopped(const Results::Entry& e) {
  return e.isError && !e.hasPath &&
         (e.text.rfind("the walk stopped: ", 0) == 0 ||
          e.text.rfind("the search stopped: ", 0) == 0);
}

Results::Entry outOfMemory() {
  Results::Entry e;
  e.isError = true;
  e.text = std::string("the search stopped: ").append(FileSystem::errorText(ENOMEM));
  return e;
}

}  // namespace StopNote
