#pragma once

#include <cstdint>
#include <string>

#include "interfaces/Export.h"

// A sink that keeps a position with each item it is given: beside ISave, for
// producers that know where each result belongs (for example the position an
// IGetPositioned source handed out with the item). A class offers both interfaces;
// a producer holding an ISave asks for this one with dynamic_cast and falls back to
// ISave::save when it is absent. What the sink does with the positions is its own
// contract; the value kNoPosition means "no position", like ISave::save.
//
// Implementations say whether they may be called from several threads at once; the
// caller keeps ownership of the string it passes.
class SWARM_EXPORT ISavePositioned {
 public:
  static constexpr std::uint64_t kNoPosition = UINT64_MAX;

  // Stores a copy of `item` together with `position`.
  virtual void savePositioned(std::string& item, std::uint64_t position) = 0;
  virtual ~ISavePositioned() = default;
};
