#include "index/Record.h"

#include <sys/stat.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "utility/AsciiFold.h"

namespace swarmindex {

namespace {

constexpr std::uint32_t kMagic = 0x34584953;  // "SIX4"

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

void setProbes(std::uint64_t* words, std::uint64_t wordMask, std::uint32_t t) {
  const Probes p(t);
  words[p.word & wordMask] |= p.bits;
}

constexpr auto kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = MyUtil::foldByte(static_cast<unsigned char>(c));
  return t;
}();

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

// The bits set in `words`, with the processor's own instruction where it has one
// (the generic build counts them with a library call per word).
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) std::uint64_t bitsSetFast(const std::uint64_t* words,
                                                            size_t n) {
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

void put(std::string& out, const void* p, size_t n) {
  out.append(static_cast<const char*>(p), n);
}
template <typename T>
void putValue(std::string& out, T v) {
  put(out, &v, sizeof v);
}

// Reads fields from a blob, failing once past its end.
struct Reader {
  std::string_view in;
  bool ok = true;
  template <typename T>
  T get() {
    T v{};
    if (in.size() < sizeof v) {
      ok = false;
      return v;
    }
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  }
  std::string_view bytes(size_t n) {
    if (in.size() < n) {
      ok = false;
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

// Continues the CRC-32 `crc` over `bytes`.
std::uint32_t checksum(std::string_view bytes, std::uint32_t crc = 0) {
  uLong c = crc;
  // zlib takes lengths as uInt: in pieces for a record past 4 GiB.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1U << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(c);
}

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::uint64_t getVarint(Reader& r) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (r.in.empty()) break;
    const auto b = static_cast<unsigned char>(r.in.front());
    r.in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  r.ok = false;
  return 0;
}

// The directory's own stamp, fixed fields: once per record.
void putStamp(std::string& out, const Stamp& s) {
  putValue(out, s.dev);
  putValue(out, s.ino);
  putValue(out, s.size);
  putValue(out, s.mtimeNs);
  putValue(out, s.ctimeNs);
  putValue(out, s.mode);
}

Stamp getStamp(Reader& r) {
  Stamp s;
  s.dev = r.get<std::uint64_t>();
  s.ino = r.get<std::uint64_t>();
  s.size = r.get<std::uint64_t>();
  s.mtimeNs = r.get<std::int64_t>();
  s.ctimeNs = r.get<std::int64_t>();
  s.mode = r.get<std::uint64_t>();
  return s;
}

// A file's part: its name, its stamp in variable-length fields (the device as its
// difference from the base, mostly none; the ctime as its distance from the mtime,
// mostly zero or small; the mode as its difference from the usual one), its filter.
constexpr std::uint64_t kUsualMode = S_IFREG | 0644;
void putFile(std::string& out, std::string_view name, const Stamp& s, std::uint64_t baseDevice,
             const std::uint64_t* words, size_t wordCount, int span) {
  putVarint(out, name.size());
  out.append(name);
  putVarint(out, s.dev ^ baseDevice);
  putVarint(out, s.ino);
  putVarint(out, s.size);
  putValue(out, s.mtimeNs);
  const std::uint64_t delta =
      static_cast<std::uint64_t>(s.ctimeNs) - static_cast<std::uint64_t>(s.mtimeNs);
  putVarint(out, (delta << 1) ^ (0 - (delta >> 63)));  // zigzag: small either way
  putVarint(out, s.mode ^ kUsualMode);
  putVarint(out, wordCount);
  if (wordCount != 0) {
    out.push_back(static_cast<char>(span));
    put(out, words, wordCount * sizeof(std::uint64_t));
  }
}

// The fewest bytes a file's part takes: a one-byte count for each variable field,
// the mtime and the part's checksum.
constexpr size_t kLeastFileBytes = 7 + sizeof(std::int64_t) + sizeof(std::uint32_t);

bool getFile(Reader& r, std::uint64_t baseDevice, RecordView::File& f) {
  const std::string_view start = r.in;
  const std::uint64_t nameSize = getVarint(r);
  if (!r.ok || nameSize > r.in.size()) return false;
  f.name = r.bytes(nameSize);
  f.stamp.dev = getVarint(r) ^ baseDevice;
  f.stamp.ino = getVarint(r);
  f.stamp.size = getVarint(r);
  f.stamp.mtimeNs = r.get<std::int64_t>();
  const std::uint64_t z = getVarint(r);
  const std::uint64_t delta = (z >> 1) ^ (0 - (z & 1));
  f.stamp.ctimeNs =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(f.stamp.mtimeNs) + delta);
  f.stamp.mode = getVarint(r) ^ kUsualMode;
  const std::uint64_t words = getVarint(r);
  if (!r.ok || words > kMaxBits / 64) return false;
  f.wordCount = static_cast<std::uint32_t>(words);
  if (words != 0) {
    f.span = static_cast<unsigned char>(r.get<char>());
    if (f.span > TrigramFilter::kMaxSpan || (std::uint64_t{1} << f.span) < words) return false;
  }
  f.words = r.bytes(words * sizeof(std::uint64_t)).data();
  const std::string_view fields = start.substr(0, start.size() - r.in.size());
  f.checksum = r.get<std::uint32_t>();
  f.bytes = start.substr(0, start.size() - r.in.size());
  return r.ok && f.checksum == checksum(fields);
}

}  // namespace

size_t TrigramFilter::bytesFor(size_t count, double bitsPerTrigram) {
  return wordsFor(static_cast<double>(count), bitsPerTrigram) * sizeof(std::uint64_t);
}

TrigramFilter TrigramFilter::of(const std::vector<std::uint32_t>& trigrams,
                                double bitsPerTrigram) {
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

namespace {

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
__attribute__((target(SWARM_AVX512), always_inline)) inline void eight(
    const unsigned char* from, const Avx512Constants& c, std::uint64_t* at8,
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
                                                             const unsigned char* p,
                                                             size_t size) {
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

namespace {
std::atomic<bool> genericLoops{false};
}  // namespace

void FilterBuilder::useGenericLoops(bool generic) { genericLoops.store(generic); }

void FilterBuilder::add(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  std::uint32_t t = trigram_;
  // The first two bytes of the file begin the first trigram.
  for (; i < size && seen_ + i < 2; ++i) t = (t << 8) | kFold[p[i]];
  std::uint64_t* const words = bits_.data();
  const std::uint64_t mask = mask_;
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512dq") &&
                             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  const bool generic = genericLoops.load(std::memory_order_relaxed);
  if (avx512 && !generic) {
    // The trigrams that begin in the bytes before these, then the rest from these.
    for (; i < size && i < 2; ++i) {
      t = ((t << 8) | kFold[p[i]]) & 0xFFFFFFU;
      setProbes(words, mask, t);
    }
    if (i == 2) {
      const size_t done = addBlocksAvx512(words, mask, p + 2, size - 2);
      if (done != 0) {
        i += done;
        t = static_cast<std::uint32_t>(kFold[p[i - 2]]) << 8 | kFold[p[i - 1]];
      }
    }
  } else {
    i += (bmi2 && !generic ? addBlocksBmi2 : addBlocksGeneric)(words, mask, p + i, size - i, t);
  }
#else
  i += addBlocksGeneric(words, mask, p + i, size - i, t);
#endif
  for (; i < size; ++i) {
    t = ((t << 8) | kFold[p[i]]) & 0xFFFFFFU;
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

const FileRecord* DirectoryRecord::find(std::string_view name) const {
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const FileRecord& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

bool RecordView::File::mayContain(std::uint32_t trigram) const {
  if (wordCount == 0) return true;
  const Probes p(trigram);
  std::uint64_t w;
  std::memcpy(&w, words + p.wordIn(wordCount, span) * sizeof w, sizeof w);
  return (w & p.bits) == p.bits;
}

bool RecordView::parse(std::string_view blob, std::uint64_t baseDevice) {
  files_.clear();
  Reader r{blob};
  if (r.get<std::uint32_t>() != kMagic) return false;
  const auto count = r.get<std::uint32_t>();
  getStamp(r);
  // Each file takes at least its fixed fields: a count past that is damage.
  if (!r.ok || count > r.in.size() / kLeastFileBytes) return false;
  // The record's checksum counts its head and its files' own checksums.
  std::uint32_t crc = checksum(blob.substr(0, blob.size() - r.in.size()));
  files_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    File f;
    if (!getFile(r, baseDevice, f) || (!files_.empty() && !(files_.back().name < f.name))) {
      files_.clear();
      return false;
    }
    crc = checksum(std::string_view(reinterpret_cast<const char*>(&f.checksum), sizeof f.checksum),
                   crc);
    files_.push_back(f);
  }
  if (r.get<std::uint32_t>() != crc || !r.ok || !r.in.empty()) {
    files_.clear();
    return false;
  }
  return true;
}

const RecordView::File* RecordView::find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files_.end() && it->name == name ? &*it : nullptr;
}

EncodedFile encodeFile(const FileRecord& file, std::uint64_t baseDevice) {
  EncodedFile out;
  out.name = file.name;
  putFile(out.bytes, file.name, file.stamp, baseDevice, file.filter.words.data(),
          file.filter.words.size(), file.filter.span);
  out.checksum = checksum(out.bytes);
  putValue(out.bytes, out.checksum);
  return out;
}

namespace {

// A file's part of a record being assembled, with its own checksum (its last bytes).
struct Part {
  std::string_view bytes;
  std::uint32_t checksum;
};

// The record of the files whose parts are `parts`, in name order. Its checksum counts
// the parts' own checksums, not their bytes again: a writer then only copies
// each part.
std::string assemble(const Stamp& stamp, const std::vector<Part>& parts) {
  size_t partBytes = 0;
  for (const Part& p : parts) partBytes += p.bytes.size();
  std::string out;
  out.reserve(2 * sizeof(std::uint32_t) + 48 + partBytes + sizeof(std::uint32_t));
  putValue(out, kMagic);
  putValue(out, static_cast<std::uint32_t>(parts.size()));
  putStamp(out, stamp);
  std::uint32_t crc = checksum(out);
  for (const Part& p : parts) {
    out.append(p.bytes);
    crc = checksum(std::string_view(reinterpret_cast<const char*>(&p.checksum), sizeof p.checksum),
                   crc);
  }
  putValue(out, crc);
  return out;
}

}  // namespace

std::string encode(const DirectoryRecord& record, std::uint64_t baseDevice) {
  std::vector<EncodedFile> files;
  files.reserve(record.files.size());
  for (const FileRecord& f : record.files) files.push_back(encodeFile(f, baseDevice));
  std::vector<Part> parts;
  parts.reserve(files.size());
  for (const EncodedFile& f : files) parts.push_back({f.bytes, f.checksum});
  return assemble(record.stamp, parts);
}

std::optional<DirectoryRecord> decode(std::string_view blob, std::uint64_t baseDevice) {
  RecordView view;
  if (!view.parse(blob, baseDevice)) return std::nullopt;
  DirectoryRecord rec;
  Reader r{blob};
  r.get<std::uint64_t>();  // magic and count
  rec.stamp = getStamp(r);
  rec.files.reserve(view.files().size());
  for (const RecordView::File& v : view.files()) {
    FileRecord f;
    f.name = std::string(v.name);
    f.stamp = v.stamp;
    f.filter.words.resize(v.wordCount);
    f.filter.span = v.span;
    if (v.wordCount != 0)
      std::memcpy(f.filter.words.data(), v.words, v.wordCount * sizeof(std::uint64_t));
    rec.files.push_back(std::move(f));
  }
  return rec;
}

namespace {

// The parts of the record `old` merged with `update` (see merge), in name order; they
// point into `old` and `update`.
std::vector<Part> mergedParts(std::string_view old, std::vector<EncodedFile>& update,
                              const std::function<bool(std::string_view name)>& stillThere) {
  // By name; of one name twice the later part first, and only the first is taken.
  std::vector<size_t> order(update.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = update[a].name.compare(update[b].name);
    return c != 0 ? c < 0 : a > b;
  });
  RecordView view;
  if (!old.empty() && !view.parse(old)) view = RecordView{};
  const std::vector<RecordView::File>& kept = view.files();
  std::vector<Part> parts;
  parts.reserve(kept.size() + order.size());
  auto a = kept.begin();
  for (size_t k = 0; k < order.size(); ++k) {
    const EncodedFile& u = update[order[k]];
    if (k > 0 && update[order[k - 1]].name == u.name) continue;  // an earlier one of the name
    for (; a != kept.end() && a->name < u.name; ++a)
      if (stillThere(a->name)) parts.push_back({a->bytes, a->checksum});
    if (a != kept.end() && a->name == u.name) ++a;
    parts.push_back({u.bytes, u.checksum});
  }
  for (; a != kept.end(); ++a)
    if (stillThere(a->name)) parts.push_back({a->bytes, a->checksum});
  return parts;
}

}  // namespace

std::string merge(std::string_view old, const Stamp& stamp, std::vector<EncodedFile>& update,
                  const std::function<bool(std::string_view name)>& stillThere) {
  return assemble(stamp, mergedParts(old, update, stillThere));
}

std::vector<std::string> mergeChunks(std::string_view old, const Stamp& stamp,
                                     std::vector<EncodedFile>& update,
                                     const std::function<bool(std::string_view name)>& stillThere,
                                     size_t maxBytes) {
  const std::vector<Part> parts = mergedParts(old, update, stillThere);
  std::vector<std::string> out;
  std::vector<Part> chunk;
  size_t bytes = 0;
  for (const Part& p : parts) {
    if (!chunk.empty() && bytes + p.bytes.size() > maxBytes) {
      out.push_back(assemble(stamp, chunk));
      chunk.clear();
      bytes = 0;
    }
    chunk.push_back(p);
    bytes += p.bytes.size();
  }
  if (!chunk.empty() || out.empty()) out.push_back(assemble(stamp, chunk));
  return out;
}

}  // namespace swarmindex
