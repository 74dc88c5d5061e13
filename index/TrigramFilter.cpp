#include "index/TrigramFilter.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "index/TrigramLoops.h"
#include "index/TrigramProbes.h"
#include "utility/AsciiFold.h"

namespace swarmindex {

namespace {

constexpr std::uint64_t kMaxBits = TrigramFilter::kMaxBits;

// The share of a filter's bits set past which it lets more than a quarter of the
// absent trigrams through (two probes: the share squared).
constexpr double kMostFull = 0.5;

// The words a filter of `count` distinct trigrams takes at `bitsPerTrigram`: at least
// one, at most the largest filter's.
std::uint64_t wordsFor(double count, double bitsPerTrigram) {
  const double words = std::ceil(count * bitsPerTrigram / 64);
  return words < 1 ? 1 : words >= kMaxBits / 64 ? kMaxBits / 64 : static_cast<std::uint64_t>(words);
}

// The words for `count` distinct trigrams at `bitsPerTrigram` when the probes choose
// among `spread` words (a power of two, at least 1) and are scaled down to them:
// mapping `spread` onto fewer words gives some ceil(spread / words) of the probes'
// choices and others one fewer; words of more are fuller and are probed more often,
// which a few more words make up for (at most 15%, at a ratio of 1.5; none at a whole
// ratio; under 2% past 4). At most `spread`.
std::uint64_t wordsAmong(double count, double bitsPerTrigram, std::uint64_t spread) {
  const double r = static_cast<double>(spread) * 64 / (count * bitsPerTrigram);
  double more = 1;
  if (r > 1 && std::isfinite(r)) {
    const double k = std::floor(r), part = r - k;
    more += 0.6 * part * (1 - part) / (k * std::sqrt(k));
  }
  return std::min(spread, wordsFor(count * more, bitsPerTrigram));
}

// The least span whose 2^span words hold `words`.
int spanOf(std::uint64_t words) {
  int span = 0;
  while ((std::uint64_t{1} << span) < words) ++span;
  return span;
}

// The bits set in `words`, with the processor's own instruction where it has one
// (the generic build counts them with a library call per word).
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) std::uint64_t bitsSetFast(const std::uint64_t* words, size_t n) {
  std::uint64_t set = 0;
  for (size_t i = 0; i < n; ++i) set += static_cast<std::uint64_t>(__builtin_popcountll(words[i]));
  return set;
}
#endif
std::uint64_t bitsSet(const std::vector<std::uint64_t>& words) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool fast = __builtin_cpu_supports("popcnt");
  if (fast) return bitsSetFast(words.data(), words.size());
#endif
  std::uint64_t set = 0;
  for (std::uint64_t w : words) set += static_cast<std::uint64_t>(std::popcount(w));
  return set;
}

}  // namespace

size_t TrigramFilter::bytesFor(size_t count, double bitsPerTrigram) {
  return wordsFor(static_cast<double>(count), bitsPerTrigram) * sizeof(std::uint64_t);
}

TrigramFilter TrigramFilter::of(const std::vector<std::uint32_t>& trigrams, double bitsPerTrigram) {
  TrigramFilter f;
  // The probes spread over the largest filter's words: scaled to these, nearly evenly.
  f.span = kMaxSpan;
  const std::uint64_t words =
      wordsAmong(static_cast<double>(trigrams.size()), bitsPerTrigram, kMaxBits / 64);
  f.words.assign(words, 0);
  for (std::uint32_t t : trigrams) {
    const Probes p(t);
    f.words[p.wordIn(words, f.span)] |= p.bits;
  }
  return f;
}

bool TrigramFilter::mayContain(std::uint32_t trigram) const {
  if (words.empty()) return true;
  const Probes p(trigram);
  return (words[p.wordIn(words.size(), span)] & p.bits) == p.bits;
}

void FilterBuilder::start(std::uint64_t size) {
  bitsPerTrigram_ = TrigramFilter::bitsPerTrigramOf(size);
  // A power of two of words for as many trigrams as the file has bytes; for a small
  // file two or four times that, so that it folds evenly (see finish) at little cost.
  if (size == 0) {
    span_ = TrigramFilter::kMaxSpan;
  } else {
    const std::uint64_t need = wordsFor(static_cast<double>(size), bitsPerTrigram_);
    const int more = need <= 32 ? 2 : need <= 512 ? 1 : 0;
    span_ = std::min(TrigramFilter::kMaxSpan, spanOf(need) + more);
  }
  bits_.assign(std::uint64_t{1} << span_, 0);
  mask_ = bits_.size() - 1;
  trigram_ = 0;
  seen_ = 0;
}

void FilterBuilder::add(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  std::uint32_t t = trigram_;
  // The first two bytes of the file begin the first trigram.
  for (; i < size && seen_ + i < 2; ++i) t = nextTrigram(t, p[i]);
  std::uint64_t* const words = bits_.data();
  const std::uint64_t mask = mask_;
  i += internal::chosenTrigramLoop()(words, mask, p + i, size - i, t);
  for (; i < size; ++i) {
    t = nextTrigram(t, p[i]);
    setProbes(words, mask, t);
  }
  trigram_ = t;
  seen_ += size;
}

std::optional<TrigramFilter> FilterBuilder::finish(size_t maxBytes) {
  const std::uint64_t set = bitsSet(bits_);
  const double m = static_cast<double>(bits_.size() * 64);
  if (static_cast<double>(set) > m * kMostFull) return std::nullopt;
  // The usual estimate of the distinct items of a Bloom filter from its bits set.
  const double n = -(m / TrigramFilter::kProbes) * std::log1p(-static_cast<double>(set) / m);
  const std::uint64_t want = wordsAmong(n, bitsPerTrigram_, bits_.size());
  if (want * sizeof(std::uint64_t) > maxBytes) return std::nullopt;
  TrigramFilter f;
  f.span = span_;
  // Each word ORed into the one its probes scale to: consecutive words, in order (each
  // into itself when nothing is folded).
  f.words.assign(want, 0);
  for (size_t j = 0; j < bits_.size(); ++j) f.words[(j * want) >> span_] |= bits_[j];
  return f;
}

std::vector<std::uint32_t> trigramsOf(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    auto fold = [&](size_t k) {
      return static_cast<std::uint32_t>(MyUtil::foldByte(static_cast<unsigned char>(text[k])));
    };
    const std::uint32_t t = fold(i) << 16 | fold(i + 1) << 8 | fold(i + 2);
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace swarmindex
