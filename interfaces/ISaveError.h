#pragma once

#include <cstdint>
#include <string>

#include "interfaces/Export.h"

// An error sink that wants an entry's parts apart: beside ISave, found by asking the
// sink with dynamic_cast<ISaveError*>. A producer holding an ISave for errors gives
// such a sink the system's text and the path separately (and the position of the
// path, as ISavePositioned has it); a plain ISave gets the joined entry,
// "<text>: <path>" (the text alone when there is no path).
//
// Implementations say whether they may be called from several threads at once.
class SWARM_EXPORT ISaveError {
 public:
  static constexpr std::uint64_t kNoPosition = UINT64_MAX;
  // Stores one entry; `path` is empty for an error that concerns no path.
  virtual void saveError(const std::string& text, const std::string& path,
                         std::uint64_t position) = 0;
  virtual ~ISaveError() = default;
};
