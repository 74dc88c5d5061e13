/*
 * Finds the first occurrence of a fixed text in a byte range, exactly or with ASCII case folded.
 * Constructing a BlockSearch ranks the text's bytes by how common they are, picks three positions
 * for the filter and fetches a vector loop, which may be null. A search then runs that loop over
 * whole blocks; it returns a hit or reports how many starts it has ruled out. A scalar search
 * finishes the tail, or does all the work when there is no loop.
 */
#include "textsearch/BlockSearch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "textsearch/internal/BlockSearchLoops.h"
#include "textsearch/internal/SameBytes.h"

namespace FileSystem {

namespace internal {

namespace {

// How common each byte is in source code and text (0 = rarest, 255 = most common),
// measured over a mix of C and C++ headers, Python sources and documentation.
// clang-format off
constexpr unsigned char kByteRank[256] = {
    252, 203, 185, 173, 167, 175, 162, 155, 164, 200, 244, 152, 158, 149, 145, 153,
    147, 127, 129, 135, 132, 125, 122, 123, 126, 124, 117, 114, 119, 110, 113, 120,
    255, 133, 207, 205, 140, 131, 161, 193, 230, 232, 231, 151, 228, 215, 217, 233,
    213, 210, 197, 187, 182, 189, 181, 165, 180, 188, 202, 199, 206, 194, 209, 115,
    156, 220, 190, 224, 208, 235, 198, 196, 191, 227, 143, 183, 222, 204, 225, 223,
    216, 136, 221, 239, 229, 195, 186, 163, 192, 178, 157, 169, 172, 171, 92,  250,
    170, 245, 218, 243, 241, 254, 238, 226, 236, 248, 179, 214, 242, 234, 249, 246,
    240, 159, 247, 251, 253, 237, 212, 201, 211, 219, 177, 166, 176, 174, 107, 32,
    138, 11,  69,  104, 112, 87,  35,  59,  141, 150, 72,  130, 105, 94,  23,  70,
    134, 100, 73,  118, 88,  66,  67,  108, 116, 42,  34,  68,  95,  82,  25,  79,
    154, 1,   36,  44,  60,  64,  142, 57,  96,  81,  33,  144, 84,  45,  24,  14,
    99,  6,   38,  58,  27,  26,  49,  47,  97,  55,  54,  63,  51,  71,  20,  37,
    93,  83,  128, 103, 10,  29,  28,  98,  21,  75,  3,   43,  0,   13,  74,  30,
    160, 137, 91,  48,  139, 22,  15,  90,  146, 31,  168, 61,  4,   102, 46,  18,
    111, 56,  85,  62,  5,   86,  16,  50,  121, 89,  2,   78,  65,  19,  41,  52,
    184, 101, 8,   106, 76,  53,  39,  40,  109, 7,   80,  17,  9,   12,  77,  148,
};
// clang-format on

}  // namespace

unsigned byteRank(unsigned char b) { return kByteRank[b]; }

namespace {

// The choice of chooseFilterPositions, with `rankOf` the rarity of a byte and
// `valueOf` what counts as the same value.
template <typename Rank, typename Value>
std::array<size_t, 3> choosePositions(std::string_view text, Rank rankOf, Value valueOf) {
  // Each round picks the lowest-ranked index not yet taken. The zeros set here are the whole
  // answer for an empty text.
  std::array<size_t, 3> at{};
  size_t chosen = 0;
  for (; chosen < at.size() && chosen < text.size(); ++chosen) {
    int best = INT_MAX;
    for (size_t i = 0; i < text.size(); ++i) {
      bool taken = false, sameValue = false;
      for (size_t c = 0; c < chosen; ++c) {
        taken = taken || at[c] == i;
        sameValue = sameValue || valueOf(text[at[c]]) == valueOf(text[i]);
      }
      if (taken) continue;
      // Ranks end at 255, so adding 256 puts every repeated value behind every new one. In "zez",
      // with z rarer than e, index 0 is taken first, then the e at 1, and the second z last.
      int rank =
          static_cast<int>(rankOf(static_cast<unsigned char>(text[i]))) + (sameValue ? 256 : 0);
      // The strict comparison keeps the earliest index among equals, so "eee" gives 0, 1, 2.
      if (rank < best) {
        best = rank;
        at[chosen] = i;
      }
    }
  }
  // Short texts repeat the last chosen index, so that the loops can test three positions without
  // checking the length: "ez" gives 1, 0, 0. The index 0 case arises only for an empty text.
  for (size_t c = chosen; c < at.size(); ++c) at[c] = at[c == 0 ? 0 : c - 1];
  return at;
}

}  // namespace

std::array<size_t, 3> chooseFilterPositions(std::string_view text) {
  return choosePositions(text, byteRank, [](char c) { return c; });
}

std::array<size_t, 3> chooseFilterPositionsIgnoringCase(std::string_view text) {
  auto rank = [](unsigned char b) {
    const unsigned char lower = foldByte(b);
    // The subtraction wraps around in a byte, so one comparison checks both ends of the range: 'z'
    // gives 25 and passes, while '1' gives 208 and does not.
    if (static_cast<unsigned char>(lower - 'a') >= 26u) return byteRank(b);
    const unsigned char upper = static_cast<unsigned char>(lower - 0x20);
    // The filter accepts a letter in both cases, so it is only as selective as the commoner of the
    // two.
    return std::max(byteRank(lower), byteRank(upper));
  };
  return choosePositions(text, rank,
                         [](char c) { return foldByte(static_cast<unsigned char>(c)); });
}

std::string foldAscii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = static_cast<char>(foldByte(static_cast<unsigned char>(c)));
  return folded;
}

const char* findFoldedByScan(const char* data, size_t size, std::string_view folded) {
  const size_t n = folded.size();
  if (size < n) return nullptr;
  // The last start is size - n itself: 10 bytes and a text of 4 give starts 0 to 6.
  for (size_t k = 0; k + n <= size; ++k)
    if (sameBytesFolded(data + k, folded.data(), n)) return data + k;
  return nullptr;
}

const char* findFoldedText(const char* data, size_t size, std::string_view folded,
                           const std::array<size_t, 3>& at, FilterLoop loop) {
  const size_t n = folded.size();
  if (n == 0) return data;
  if (size < n) return nullptr;
  size_t done = 0;  // start positions below this have been examined
  // One-byte texts use the loop here too, unlike in findText, because memchr cannot look for two
  // cases at once.
  if (loop != nullptr) {
    const char* hit = loop(data, size, folded.data(), n, at.data(), &done);
    if (hit != nullptr) return hit;
  }
  // The scan resumes at the first unexamined start, not at the end of the bytes already loaded, so
  // a match that straddles the two is still found.
  return findFoldedByScan(data + done, size - done, folded);
}

// Jumps between occurrences of the byte at index `rare` and compares the whole text around each
// one. The text must not be empty and `rare` must lie inside it.
const char* findByOneByte(const char* data, size_t size, std::string_view text, size_t rare) {
  const size_t n = text.size();
  if (size < n) return nullptr;
  const char* p = data + rare;
  // Both ends are shifted by `rare`, so stepping back from a hit stays within the data. With size
  // 10, n 4 and rare 2, hits may lie at 2 to 8, which are starts 0 to 6.
  const char* const last = data + (size - n) + rare;  // inclusive
  while (p <= last) {
    const void* hit = std::memchr(p, text[rare], static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return nullptr;
    const char* start = static_cast<const char*>(hit) - rare;
    if (std::memcmp(start, text.data(), n) == 0) return start;
    // Moves just one byte past the hit, since the next candidate may overlap this one.
    p = static_cast<const char*>(hit) + 1;
  }
  return nullptr;
}

const char* findText(const char* data, size_t size, std::string_view text,
                     const std::array<size_t, 3>& at, FilterLoop loop) {
  const size_t n = text.size();
  if (n == 0) return data;
  if (size < n) return nullptr;
  size_t done = 0;  // start positions below this have been examined
  // For a single byte, memchr alone is the complete search, so the filter is skipped.
  if (loop != nullptr && n >= 2) {
    const char* hit = loop(data, size, text.data(), n, at.data(), &done);
    if (hit != nullptr) return hit;
  }
  // at[0] is the rarest byte of the text, which gives memchr the fewest false stops.
  return findByOneByte(data + done, size - done, text, at[0]);
}

}  // namespace internal

BlockSearch::BlockSearch(std::string text) : BlockSearch(std::move(text), CaseMode::exact) {}

BlockSearch::BlockSearch(std::string text, CaseMode mode) : text_(std::move(text)), mode_(mode) {
  if (mode_ == CaseMode::ignoreAscii) {
    // The folded copy must exist before the positions are chosen from it. Folding keeps the
    // length, so the same indexes also hold in text_.
    compared_ = internal::foldAscii(text_);
    filterAt_ = internal::chooseFilterPositionsIgnoringCase(compared_);
    loop_ = internal::chosenFoldedLoop();
  } else {
    filterAt_ = internal::chooseFilterPositions(text_);
    loop_ = internal::chosenLoop();
  }
}

// Positions, compared text and loop must belong to the same mode: a folded loop expects a lowered
// text, while the exact one compares text_ as given.
const char* BlockSearch::find(const char* data, size_t size) const {
  if (mode_ == CaseMode::ignoreAscii)
    return internal::findFoldedText(data, size, compared_, filterAt_, loop_);
  return internal::findText(data, size, text_, filterAt_, loop_);
}

}  // namespace FileSystem
