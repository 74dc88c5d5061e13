#pragma once

// The parts of the in-memory search (BlockSearch.h) that the search's own tests and
// the fuzzers drive one by one: the choice of filter bytes, the scalar search, and
// the vector loops. Internal; not installed. Everything here is a pure function of
// its arguments and safe to call from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace FileSystem::internal {

// How common byte `b` is in source code and text: 0 for the rarest, 255 for the
// most common.
unsigned byteRank(unsigned char b);

// The indexes in `text` of the bytes the vector filter tests: the rarest first, then
// the rarest of the rest, each preferring a byte value not chosen yet. A text of
// fewer than three bytes repeats its last index; the empty text gives zeros.
std::array<size_t, 3> chooseFilterPositions(std::string_view text);
// The same choice for a search that ignores ASCII case: a letter is as common as its
// two cases together (taken as the commoner of the two), and two bytes that are the
// same letter count as one value.
std::array<size_t, 3> chooseFilterPositionsIgnoringCase(std::string_view text);

// A vector filter loop: for each block of start positions it tests the text's bytes
// at the three indexes `at` for all of them at once, and compares the whole text
// only where all three agree. It examines the starts whose whole text lies inside
// [data, data + size), block by block, and answers the first occurrence, or nullptr
// with *next set to the first start it did not examine. Needs n >= 1.
using FilterLoop = const char* (*)(const char* data, size_t size, const char* text, size_t n,
                                   const size_t at[3], size_t* next);

// The 16-byte loop, on every x86-64 CPU; nullptr elsewhere.
FilterLoop sse2Loop();
// The 32-byte loop when this CPU runs AVX2; nullptr otherwise.
FilterLoop avx2Loop();
// The loop BlockSearch uses. The search's own choice is the widest the CPU runs; the
// SSE2-only object library replaces it with the 16-byte loop.
FilterLoop chosenLoop();

// The same loops for a search that ignores ASCII case. `text` is given folded (ASCII
// capitals lowered); a data byte matches a text byte when the two fold alike. The
// filter folds a letter's byte by setting bit 5, which maps exactly the two cases of
// that letter onto it. Needs n >= 1.
FilterLoop sse2FoldedLoop();
FilterLoop avx2FoldedLoop();
FilterLoop chosenFoldedLoop();

// The first occurrence of `text` in [data, data + size), by memchr on the byte at
// index `rare` and a compare at each hit; nullptr when there is none.
const char* findByOneByte(const char* data, size_t size, std::string_view text, size_t rare);

// The whole search: `loop` over the blocks it covers (unless it is nullptr or the
// text is a single byte), then the one-byte search over what is left.
const char* findText(const char* data, size_t size, std::string_view text,
                     const std::array<size_t, 3>& at, FilterLoop loop);

// `text` with its ASCII capitals lowered.
std::string foldAscii(std::string_view text);
// The first place in [data, data + size) that folds to `folded`, trying every start
// in turn; nullptr when there is none.
const char* findFoldedByScan(const char* data, size_t size, std::string_view folded);
// The whole search ignoring ASCII case: `loop` (a folded loop) over the blocks it
// covers unless it is nullptr, then the scan over what is left.
const char* findFoldedText(const char* data, size_t size, std::string_view folded,
                           const std::array<size_t, 3>& at, FilterLoop loop);

}  // namespace FileSystem::internal
