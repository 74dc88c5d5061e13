#pragma once

// Order-free comparison of lists of paths. Thread-safe (works on its own copy).

#include <algorithm>
#include <string>
#include <vector>

namespace swarmtest {

// `v` in ascending byte order.
inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace swarmtest
