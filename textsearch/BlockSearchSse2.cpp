// The 16-byte vector filter loops of the in-memory search (exact and ignoring ASCII
// case). SSE2 is part of every
// x86-64 CPU, so this loop needs no check before it runs.

#include "textsearch/internal/BlockSearchLoops.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "textsearch/internal/SameBytes.h"
#endif

namespace FileSystem::internal {

#if defined(__x86_64__)
namespace {

// Filters 16 starts per step under the same contract as the AVX2 loop, so findText can use either:
// a pointer to the first match, or nullptr with *next set to where the scalar search must resume.
SWARM_VECTOR_LOOP const char* findByFilterSse2(const char* data, size_t size, const char* text,
                                               size_t n, const size_t at[3], size_t* next) {
  constexpr size_t kWidth = 16;
  const __m128i c0 = _mm_set1_epi8(text[at[0]]);
  const __m128i c1 = _mm_set1_epi8(text[at[1]]);
  const __m128i c2 = _mm_set1_epi8(text[at[2]]);
  size_t k = 0;
  // Stops while a full block plus the n - 1 bytes after it still fit. With size 40 and n 5, blocks
  // run at 0 and 16, and *next becomes 32, leaving starts 32 to 35 to the scalar search.
  for (; k + kWidth + n - 1 <= size; k += kWidth) {
    const char* p = data + k;
    const __m128i m0 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[0])), c0);
    const __m128i m1 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[1])), c1);
    const __m128i m2 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[2])), c2);
    // Only the low 16 bits can be set, one for each start in the block.
    uint32_t mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(m0, m1), m2)));
    // Three matching bytes do not prove a match, so each candidate is compared in full, lowest
    // offset first.
    for (; mask != 0; mask &= mask - 1) {
      const char* start = p + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytes(start, text, n)) return start;
    }
  }
  *next = k;
  return nullptr;
}

// The case-ignoring counterpart, for a text that is already lowered. The filter may let through
// false candidates, but sameBytesFolded decides, so they cost time and not correctness.
SWARM_VECTOR_LOOP const char* findFoldedByFilterSse2(const char* data, size_t size,
                                                     const char* folded, size_t n,
                                                     const size_t at[3], size_t* next) {
  constexpr size_t kWidth = 16;
  const __m128i c0 = _mm_set1_epi8(folded[at[0]]);
  const __m128i c1 = _mm_set1_epi8(folded[at[1]]);
  const __m128i c2 = _mm_set1_epi8(folded[at[2]]);
  // The masks depend on the text alone, so they are built once, outside the loop.
  const __m128i f0 = _mm_set1_epi8(foldMask(folded[at[0]]));
  const __m128i f1 = _mm_set1_epi8(foldMask(folded[at[1]]));
  const __m128i f2 = _mm_set1_epi8(foldMask(folded[at[2]]));
  size_t k = 0;
  for (; k + kWidth + n - 1 <= size; k += kWidth) {
    const char* p = data + k;
    // The OR changes only the loaded copy; the full comparison below reads the original bytes
    // again.
    const __m128i m0 = _mm_cmpeq_epi8(
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[0])), f0), c0);
    const __m128i m1 = _mm_cmpeq_epi8(
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[1])), f1), c1);
    const __m128i m2 = _mm_cmpeq_epi8(
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[2])), f2), c2);
    uint32_t mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(m0, m1), m2)));
    for (; mask != 0; mask &= mask - 1) {
      const char* start = p + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytesFolded(start, folded, n)) return start;
    }
  }
  *next = k;
  return nullptr;
}

}  // namespace

// Needs no CPU check, so on x86-64 the fallback in chosenLoop is never null.
FilterLoop sse2Loop() { return &findByFilterSse2; }
FilterLoop sse2FoldedLoop() { return &findFoldedByFilterSse2; }
#else
// Null here leaves BlockSearch with its scalar searches, which give the same results without a
// filter.
FilterLoop sse2Loop() { return nullptr; }
FilterLoop sse2FoldedLoop() { return nullptr; }
#endif

}  // namespace FileSystem::internal
