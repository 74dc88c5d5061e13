#pragma once

// A file's trigram filter, what the index keeps of a file's text to answer whether the
// file may hold a searched text, and the builder that makes one from the file's bytes as
// a searcher reads them. Internal to the index; not installed. A filter is a plain value
// (copy it to share it; its const members are safe from any thread); a builder belongs
// to one thread at a time. The builder's loops are in TrigramLoops.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace swarmindex {

// A Bloom filter of a file's trigrams (3-byte sequences, ASCII letters folded to
// lower case), blocked: each trigram sets two bits of one 64-bit word. The probes
// choose a word among 2^span; a filter of fewer words (any count up to that) takes
// each probe's word scaled down to its own count, so that a filter built for more
// trigrams than a file has folds to the words its trigrams need. Sized at 6.3 bits per
// distinct trigram, a false-positive rate of about 8% per trigram (TrigramFilter_test holds it
// below 9%); a file under 4 KiB, whose false positive costs one small read, at 3.4
// bits, about 20% (below 21%). The largest filter is 64 KiB: a file with more than
// about 83,000 distinct trigrams shares it at a higher rate, up to 25% (about 180,000
// trigrams); past that the file has no filter (see FilterBuilder).
class TrigramFilter {
 public:
  static constexpr int kProbes = 2;
  static constexpr double kBitsPerTrigram = 6.3;
  static constexpr double kSmallBitsPerTrigram = 3.4;
  static constexpr std::uint64_t kSmallFile = 4096;  // bytes: below, the small rate
  static constexpr int kMaxSpan = 13;
  static constexpr std::uint64_t kMaxBits = std::uint64_t{64} << kMaxSpan;

  TrigramFilter() = default;
  // The filter of `trigrams` (distinct, each below 2^24) at `bitsPerTrigram`.
  static TrigramFilter of(const std::vector<std::uint32_t>& trigrams,
                          double bitsPerTrigram = kBitsPerTrigram);
  // Bytes a filter of `count` distinct trigrams takes.
  static size_t bytesFor(size_t count, double bitsPerTrigram = kBitsPerTrigram);
  // The rate at which a file of `size` bytes is filtered (0: unknown size).
  static double bitsPerTrigramOf(std::uint64_t size) {
    return size != 0 && size < kSmallFile ? kSmallBitsPerTrigram : kBitsPerTrigram;
  }
  // Whether the trigram may be in the set: false only for one that is not.
  bool mayContain(std::uint32_t trigram) const;

  std::vector<std::uint64_t> words;  // none: every trigram may be in the set
  int span = 0;                      // the probes' words: 2^span, at least words.size()
};

// Builds the filter of a file from its bytes as they are read, keeping no set of the
// trigrams seen: each goes into a filter sized for as many trigrams as the file has
// bytes (a power of two of words), at most the largest filter, which is folded at the
// end to the words its distinct trigrams need at the file's rate (each word ORed
// into the one its probes are scaled to). Reuses its memory from file to file; one
// thread.
class FilterBuilder {
 public:
  // A new file of `size` bytes (0: unknown, the largest filter).
  void start(std::uint64_t size);
  void add(const char* data, size_t size);
  // The file's filter; none when it would take more than `maxBytes` or let more
  // than a quarter of the absent trigrams through.
  std::optional<TrigramFilter> finish(size_t maxBytes);

 private:
  std::vector<std::uint64_t> bits_;
  std::uint64_t mask_ = 0;
  int span_ = 0;
  double bitsPerTrigram_ = TrigramFilter::kBitsPerTrigram;
  std::uint32_t trigram_ = 0;
  std::uint64_t seen_ = 0;  // bytes added
};

// The folded (MyUtil::foldByte, the fold of -i), distinct trigrams of `text`; empty
// when it is shorter than 3 bytes.
std::vector<std::uint32_t> trigramsOf(std::string_view text);

}  // namespace swarmindex
