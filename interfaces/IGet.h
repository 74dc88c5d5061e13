#pragma once

#include <string>

#include "interfaces/Export.h"

// A source of strings, consumed with the loop `while (hasMore()) use(get());`.
// Implementations say whether several consumers may share one source.
class SWARM_EXPORT IGet {
 public:
  // Hands out the next item.
  virtual std::string get() = 0;
  // Whether a consumer should ask for another item.
  virtual bool hasMore() = 0;
  virtual ~IGet() = default;
};
