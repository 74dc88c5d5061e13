#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "interfaces/Export.h"

// A filter the finder's walk asks, for each file name that matches its patterns,
// whether the file must be searched at all. A file the filter rules out is never
// handed to a searcher. A filter may only answer "no" for a file it knows cannot
// hold what is searched for; when in doubt it answers "yes".
//
// The walk calls enter() once per directory it lists, holding the directory open,
// and asks the returned scope about each matching name while it lists; the scope
// goes before the descriptor is closed. enter() and the scopes' calls come from any
// number of threads at once, each scope used by the thread that made it.
class SWARM_EXPORT IFileFilter {
 public:
  // One directory's questions.
  class Directory {
   public:
    virtual ~Directory() = default;
    // Whether the regular file `name` of the directory must be searched. Does not
    // throw; any failure answers true.
    virtual bool mustSearch(std::string_view name) = 0;
  };

  // The scope for the directory open at `dirFd` (a readable descriptor, borrowed),
  // whose path as the walk builds it is `dirPath` (ending in "/"); null when the
  // filter knows nothing of it: every file there is searched. Does not throw.
  virtual std::unique_ptr<Directory> enter(const std::string& dirPath, int dirFd) = 0;

 protected:
  ~IFileFilter() = default;
};
