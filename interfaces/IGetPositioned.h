#pragma once

#include <cstdint>
#include <string>

#include "interfaces/Export.h"

// A source that can also tell where each item stands in its own order: beside IGet,
// for consumers that want to put results back into the source's order afterwards.
// A class offers both interfaces; a consumer holding an IGet asks for this one with
// dynamic_cast and falls back to IGet::get when it is absent. hasMore() stays the
// question whether to ask again.
//
// Implementations say whether several consumers may share one source, as for IGet.
class SWARM_EXPORT IGetPositioned {
 public:
  // The position handed out with an empty item when nothing was left.
  static constexpr std::uint64_t kNoPosition = UINT64_MAX;

  // Hands out the next item, as IGet::get does, and sets `position` to its place in
  // the source's order: 0 for the first item the source ever queued, then counting
  // up. Sets kNoPosition when it hands out nothing.
  virtual std::string getPositioned(std::uint64_t& position) = 0;
  virtual ~IGetPositioned() = default;
};
