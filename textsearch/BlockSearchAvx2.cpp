// The 32-byte vector filter loops of the in-memory search (exact and ignoring ASCII
// case), compiled for AVX2 and run only on a CPU that has it; and the search's choice
// of loop.

#include "textsearch/internal/BlockSearchLoops.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "textsearch/internal/SameBytes.h"
#endif

namespace FileSystem::internal {

#if defined(__x86_64__)
namespace {

// Tests 32 starts at once and compares the full text only where all three filter bytes match. A
// hit returns without touching *next; otherwise *next receives the first start not examined. The
// text needs at least one byte, and every index in `at` must be below n.
SWARM_VECTOR_LOOP __attribute__((target("avx2"))) const char* findByFilterAvx2(
    const char* data, size_t size, const char* text, size_t n, const size_t at[3], size_t* next) {
  constexpr size_t kWidth = 32;
  const __m256i c0 = _mm256_set1_epi8(text[at[0]]);
  const __m256i c1 = _mm256_set1_epi8(text[at[1]]);
  const __m256i c2 = _mm256_set1_epi8(text[at[2]]);
  size_t k = 0;
  // The block's last start is k + 31 and its text ends at k + 31 + n, so this bound covers the
  // three loads and the full comparison. With size 100 and n 12, blocks run at 0 and 32, and *next
  // becomes 64.
  for (; k + kWidth + n - 1 <= size; k += kWidth) {
    const char* p = data + k;
    // Loading from p + at[0] lines the lanes up by start: lane i of each comparison speaks for a
    // text beginning at p + i.
    const __m256i m0 =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[0])), c0);
    const __m256i m1 =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[1])), c1);
    const __m256i m2 =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[2])), c2);
    // Lane 31 lands in the sign bit of movemask's int, so the mask is made unsigned before the
    // arithmetic below.
    uint32_t mask =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(m0, m1), m2)));
    // Clearing the lowest set bit moves on after a near miss: binary 10100 becomes 10000. Going
    // from low to high makes the first match found the earliest in the block.
    for (; mask != 0; mask &= mask - 1) {
      const char* start = p + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytes(start, text, n)) return start;
    }
  }
  *next = k;
  return nullptr;
}

// Works like the exact loop, but `folded` must already be lowered, since only the data is adjusted
// during the search.
SWARM_VECTOR_LOOP __attribute__((target("avx2"))) const char* findFoldedByFilterAvx2(
    const char* data, size_t size, const char* folded, size_t n, const size_t at[3], size_t* next) {
  constexpr size_t kWidth = 32;
  const __m256i c0 = _mm256_set1_epi8(folded[at[0]]);
  const __m256i c1 = _mm256_set1_epi8(folded[at[1]]);
  const __m256i c2 = _mm256_set1_epi8(folded[at[2]]);
  // Each mask is ORed into the loaded data before the comparison. With a mask of 0x20, 'N' (0x4e)
  // becomes 'n' (0x6e) and meets the lowered filter byte.
  const __m256i f0 = _mm256_set1_epi8(foldMask(folded[at[0]]));
  const __m256i f1 = _mm256_set1_epi8(foldMask(folded[at[1]]));
  const __m256i f2 = _mm256_set1_epi8(foldMask(folded[at[2]]));
  size_t k = 0;
  for (; k + kWidth + n - 1 <= size; k += kWidth) {
    const char* p = data + k;
    const __m256i m0 = _mm256_cmpeq_epi8(
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[0])), f0), c0);
    const __m256i m1 = _mm256_cmpeq_epi8(
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[1])), f1), c1);
    const __m256i m2 = _mm256_cmpeq_epi8(
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[2])), f2), c2);
    uint32_t mask =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(m0, m1), m2)));
    for (; mask != 0; mask &= mask - 1) {
      const char* start = p + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytesFolded(start, folded, n)) return start;
    }
  }
  *next = k;
  return nullptr;
}

}  // namespace

FilterLoop avx2FoldedLoop() {
  // The CPU is asked once, at the first call; later calls reuse the answer, and the language makes
  // that first initialisation thread-safe.
  static const bool has = __builtin_cpu_supports("avx2");
  return has ? &findFoldedByFilterAvx2 : nullptr;
}

FilterLoop avx2Loop() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has ? &findByFilterAvx2 : nullptr;
}
#else
// With no vector loops for this target, both choices below fall through to the SSE2 getters.
FilterLoop avx2Loop() { return nullptr; }
FilterLoop avx2FoldedLoop() { return nullptr; }
#endif

// Weak, so that the SSE2-only object library, linked beside the search, puts its own
// choice in place of this one.
__attribute__((weak)) FilterLoop chosenLoop() {
  // Prefers the wider loop. The result can still be null, which callers take as scalar search
  // only.
  FilterLoop wide = avx2Loop();
  return wide != nullptr ? wide : sse2Loop();
}

__attribute__((weak)) FilterLoop chosenFoldedLoop() {
  FilterLoop wide = avx2FoldedLoop();
  return wide != nullptr ? wide : sse2FoldedLoop();
}

}  // namespace FileSystem::internal
