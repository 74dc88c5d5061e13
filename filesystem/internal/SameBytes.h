#pragma once

// Shared by the vector filter loops of the in-memory search. Internal; not installed.

#include <cstddef>

// The vector loops read only the calling search's own buffer, so the thread
// sanitizer, which would check every vector load, is not applied to them.
#define SWARM_VECTOR_LOOP __attribute__((no_sanitize("thread")))

namespace FileSystem::internal {

// Whether the n bytes at a and b are equal. Inline and call-free, so that the
// vector loops keep their registers.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace FileSystem::internal
