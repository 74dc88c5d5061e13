#pragma once

// The walk position that means "none": an item handed out or saved without a place
// in the walk's order (nothing left to hand out, an entry of no one file). The largest
// value, so that such entries sort after every positioned one. Header only.

#include <cstdint>

namespace MyUtil {

inline constexpr std::uint64_t kNoPosition = UINT64_MAX;

}  // namespace MyUtil
