#pragma once

// The walk's filter (IFileFilter): per directory, the directory's record is looked up
// at the first question, and a file whose stamp now equals the recorded one and whose
// trigram filter does not admit the search's trigram query is answered no (not
// searched); in every doubt, yes. Once it has been asked enough and rules out too few,
// it steps aside for the rest of the search. Owned by the index (IndexState), which
// outlives it; any number of threads may enter directories at once, and each
// directory's scope is used by the one thread that walks the directory.

#include <memory>
#include <string>

#include "interfaces/IFileFilter.h"

namespace swarmindex {

struct IndexState;

class Filter final : public IFileFilter {
 public:
  explicit Filter(IndexState& s) : s_(s) {}
  std::unique_ptr<Directory> enter(const std::string& dirPath, int dirFd) override;

 private:
  IndexState& s_;
};

}  // namespace swarmindex
