#pragma once

#include <string>

#include "interfaces/Export.h"

// A sink of strings. Implementations say whether they may be called from several
// threads at once; the caller keeps ownership of the string it passes.
class SWARM_EXPORT ISave {
 public:
  // Stores a copy of `item`.
  virtual void save(std::string& item) = 0;
  virtual ~ISave() = default;
};
