#pragma once

// Where one trigram goes in a trigram filter (TrigramFilter.h): the word and the two
// bits its probes set. The filter, its builder's loops and the record's view of a
// stored filter all place trigrams through this one struct, so they agree bit for bit
// (the stored bytes depend on it). Internal to the index; not installed. Header only;
// pure functions and constant tables, for any thread.

#include <array>
#include <cstdint>

#include "utility/AsciiFold.h"

namespace swarmindex {

// The probes of one trigram: two bits of one 64-bit word (a blocked filter: one memory
// access per trigram), the word among 2^span chosen by the hash's high bits.
struct Probes {
  std::uint64_t word;  // below 2^32: masked by 2^span minus one
  std::uint64_t bits;
  explicit Probes(std::uint32_t trigram) {
    const std::uint64_t h = (trigram + 1ULL) * 0x9E3779B97F4A7C15ULL;
    word = h >> 32;
    bits = (1ULL << ((h >> 20) & 63)) | (1ULL << ((h >> 26) & 63));
  }
  // The probes' word in a filter of `count` words spread over 2^span.
  std::uint64_t wordIn(std::uint64_t count, int span) const {
    return ((word & ((std::uint64_t{1} << span) - 1)) * count) >> span;
  }
};

// Sets the probes of trigram `t` in the 2^span `words` (`wordMask` = 2^span - 1).
inline void setProbes(std::uint64_t* words, std::uint64_t wordMask, std::uint32_t t) {
  const Probes p(t);
  words[p.word & wordMask] |= p.bits;
}

// MyUtil::foldByte of every byte value, for the steps that take one byte at a time.
inline constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = MyUtil::foldByte(static_cast<unsigned char>(c));
  return t;
}();

// The trigram that ends with byte `b`, after the one `t` (a trigram, or the bytes
// before `b` in its low 16 bits).
inline std::uint32_t nextTrigram(std::uint32_t t, unsigned char b) {
  return ((t << 8) | kFold[b]) & 0xFFFFFFU;
}

}  // namespace swarmindex
