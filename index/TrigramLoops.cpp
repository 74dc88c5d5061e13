// The trigram loops of the filter builder (TrigramLoops.h): eight bytes at a time
// for any processor and with BMI2, sixteen at a time with AVX-512, and the builder's own
// choice among them. Pure functions; no state but the processor's features, read once.

#include "index/TrigramLoops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstring>

#include "index/TrigramProbes.h"

namespace swarmindex::internal {

namespace {

// Eight bytes as loaded (the first byte lowest), each folded as MyUtil::foldByte does, the
// first byte then highest: the order in which trigrams are written.
std::uint64_t foldedBigEndian(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Per byte without carries between bytes: the high bit of (b & 0x7F) + 0x3F is set
  // when the low seven bits are at least 'A', of (b & 0x7F) + 0x25 when past 'Z'.
  const std::uint64_t low = w & ~kHigh;
  const std::uint64_t atLeastA = low + (0x80 - 'A') * kOnes;
  const std::uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;
  const std::uint64_t upper = atLeastA & ~pastZ & ~w & kHigh;
  return __builtin_bswap64(w | (upper >> 2));
}

// The eight-bytes-at-a-time loop of FilterBuilder::add over the whole blocks of
// `p[0, size)`: each block folded at once, and each of its trigrams taken from it on
// its own rather than shifted in byte after byte. `t` holds the last trigram. Returns
// how far it got. Inlined into both builds below.
__attribute__((always_inline)) inline size_t addBlocks(std::uint64_t* words, std::uint64_t mask,
                                                       const unsigned char* p, size_t size,
                                                       std::uint32_t& t) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t g = foldedBigEndian(w);
    const std::uint64_t prev = t & 0xFFFFU;
    setProbes(words, mask, static_cast<std::uint32_t>((prev << 8 | g >> 56) & 0xFFFFFFU));
    setProbes(words, mask, static_cast<std::uint32_t>((prev << 16 | g >> 48) & 0xFFFFFFU));
    setProbes(words, mask, static_cast<std::uint32_t>((g >> 40) & 0xFFFFFFU));
    setProbes(words, mask, static_cast<std::uint32_t>((g >> 32) & 0xFFFFFFU));
    setProbes(words, mask, static_cast<std::uint32_t>((g >> 24) & 0xFFFFFFU));
    setProbes(words, mask, static_cast<std::uint32_t>((g >> 16) & 0xFFFFFFU));
    setProbes(words, mask, static_cast<std::uint32_t>((g >> 8) & 0xFFFFFFU));
    t = static_cast<std::uint32_t>(g & 0xFFFFFFU);
    setProbes(words, mask, t);
  }
  return i;
}

size_t addBlocksGeneric(std::uint64_t* words, std::uint64_t mask, const unsigned char* p,
                        size_t size, std::uint32_t& t) {
  return addBlocks(words, mask, p, size, t);
}

#if defined(__x86_64__)
// With the processor's shifts by a register that leave the flags alone (BMI2): the
// generic build shifts by %cl, three operations each, two per trigram.
__attribute__((target("bmi2"))) size_t addBlocksBmi2(std::uint64_t* words, std::uint64_t mask,
                                                     const unsigned char* p, size_t size,
                                                     std::uint32_t& t) {
  return addBlocks(words, mask, p, size, t);
}
#endif

#if defined(__x86_64__)
// GCC 12 warns of the undefined vector its own shift intrinsics start from.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define SWARM_AVX512 "avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,bmi2"

// The word and the probes' bits of the eight trigrams of the positions whose bytes
// begin at `from` (two before the first).
struct Avx512Constants {
  __m512i lanes, one, mul, wordMask, low6;
  __m128i upperA, letters, toLower;
};
__attribute__((target(SWARM_AVX512), always_inline)) inline void eight(const unsigned char* from,
                                                                       const Avx512Constants& c,
                                                                       std::uint64_t* at8,
                                                                       std::uint64_t* bits8) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __mmask16 upper = _mm_cmplt_epu8_mask(_mm_sub_epi8(b, c.upperA), c.letters);
  b = _mm_mask_add_epi8(b, upper, b, c.toLower);
  const __m512i t =
      _mm512_maskz_permutexvar_epi8(0x0707070707070707ULL, c.lanes, _mm512_castsi128_si512(b));
  const __m512i h = _mm512_mullo_epi64(_mm512_add_epi64(t, c.one), c.mul);
  _mm512_store_si512(at8, _mm512_and_si512(_mm512_srli_epi64(h, 32), c.wordMask));
  const __m512i s1 = _mm512_and_si512(_mm512_srli_epi64(h, 20), c.low6);
  const __m512i s2 = _mm512_and_si512(_mm512_srli_epi64(h, 26), c.low6);
  _mm512_store_si512(bits8,
                     _mm512_or_si512(_mm512_sllv_epi64(c.one, s1), _mm512_sllv_epi64(c.one, s2)));
}

// The trigrams of positions [0, size) of `p` eight at a time with AVX-512: the
// sixteen bytes from p[i - 2] folded at once, each trigram's three bytes permuted
// into a 64-bit lane, the eight hashes and probes computed side by side, then the
// eight words updated in turn. p[-2] and p[-1] must be readable (the trigrams of
// positions 0 and 1 begin there). The same bits as the loops above. Returns how far
// it got: it stops where sixteen bytes are no longer there to load.
__attribute__((target(SWARM_AVX512))) size_t addBlocksAvx512(std::uint64_t* words,
                                                             std::uint64_t mask,
                                                             const unsigned char* p, size_t size) {
  // Lane k (the trigram of position i + k): bytes k + 2, k + 1 and k of the sixteen
  // loaded from p[i - 2], lowest first, as the trigram's value has them.
  static constexpr auto kLanes = [] {
    std::array<unsigned char, 64> t{};
    for (int k = 0; k < 8; ++k) {
      t[8 * k] = static_cast<unsigned char>(k + 2);
      t[8 * k + 1] = static_cast<unsigned char>(k + 1);
      t[8 * k + 2] = static_cast<unsigned char>(k);
    }
    return t;
  }();
  const Avx512Constants c{_mm512_loadu_si512(kLanes.data()),
                          _mm512_set1_epi64(1),
                          _mm512_set1_epi64(static_cast<long long>(0x9E3779B97F4A7C15ULL)),
                          _mm512_set1_epi64(static_cast<long long>(mask)),
                          _mm512_set1_epi64(63),
                          _mm_set1_epi8('A'),
                          _mm_set1_epi8(26),
                          _mm_set1_epi8('a' - 'A')};
  alignas(64) std::uint64_t at[8], bits[8], at2[8], bits2[8];
  size_t i = 0;
  for (; i + 22 <= size; i += 16) {
    eight(p + i - 2, c, at, bits);
    eight(p + i + 6, c, at2, bits2);
    for (int k = 0; k < 8; ++k) words[at[k]] |= bits[k];
    for (int k = 0; k < 8; ++k) words[at2[k]] |= bits2[k];
  }
  for (; i + 14 <= size; i += 8) {
    eight(p + i - 2, c, at, bits);
    for (int k = 0; k < 8; ++k) words[at[k]] |= bits[k];
  }
  return i;
}
#undef SWARM_AVX512
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

TrigramLoop genericTrigramLoop() { return addBlocksGeneric; }

#if defined(__x86_64__)
namespace {

// The AVX-512 loop as a trigram loop: the trigrams ending at p[0] and p[1] one at a
// time, then the blocks from p[2], whose two bytes before are in p.
size_t addAvx512(std::uint64_t* words, std::uint64_t mask, const unsigned char* p, size_t size,
                 std::uint32_t& t) {
  size_t i = 0;
  for (; i < size && i < 2; ++i) {
    t = nextTrigram(t, p[i]);
    setProbes(words, mask, t);
  }
  if (i == 2) {
    const size_t done = addBlocksAvx512(words, mask, p + 2, size - 2);
    if (done != 0) {
      i += done;
      t = static_cast<std::uint32_t>(kFold[p[i - 2]]) << 8 | kFold[p[i - 1]];
    }
  }
  return i;
}

}  // namespace

TrigramLoop bmi2TrigramLoop() {
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  return bmi2 ? addBlocksBmi2 : nullptr;
}

TrigramLoop avx512TrigramLoop() {
  static const bool avx512 =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
  return avx512 ? addAvx512 : nullptr;
}
#else
TrigramLoop bmi2TrigramLoop() { return nullptr; }
TrigramLoop avx512TrigramLoop() { return nullptr; }
#endif

__attribute__((weak)) TrigramLoop chosenTrigramLoop() {
  static const TrigramLoop chosen = [] {
    if (const TrigramLoop loop = avx512TrigramLoop()) return loop;
    if (const TrigramLoop loop = bmi2TrigramLoop()) return loop;
    return genericTrigramLoop();
  }();
  return chosen;
}

}  // namespace swarmindex::internal
