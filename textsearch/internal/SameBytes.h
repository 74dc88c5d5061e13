#pragma once

// Shared by the vector filter loops of the in-memory search. Internal; not installed.

#include <cstddef>

#include "utility/AsciiFold.h"

// The vector loops read only the calling search's own buffer, so the thread
// sanitizer, which would check every vector load, is not applied to them. Each one
// starts on a 64-byte line, so that where its inner loop falls against the CPU's
// instruction fetch lines does not shift with the code linked before it (that alone
// moved the speed of a whole-file scan by a fifth).
#define SWARM_VECTOR_LOOP __attribute__((no_sanitize("thread"), aligned(64)))

namespace FileSystem::internal {

// Whether the n bytes at a and b are equal. Inline and call-free, so that the
// vector loops keep their registers.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The project's one ASCII fold.
using MyUtil::foldByte;

// Whether the n bytes at `a` fold to the n bytes at `folded`, which are folded.
inline bool sameBytesFolded(const char* a, const char* folded, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (foldByte(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(folded[i]))
      return false;
  return true;
}

// The bits the folded filter sets in a data byte before comparing it with the text
// byte `folded`: bit 5 for a lower-case letter, so that its capital matches too;
// none for any other byte.
inline char foldMask(char folded) {
  return static_cast<unsigned char>(folded - 'a') < 26u ? 0x20 : 0;
}

}  // namespace FileSystem::internal
