#include "index/Record.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace swarmindex {

namespace {

constexpr std::uint32_t kMagic = 0x32584953;  // "SIX2"

// The probes of one trigram in a filter of a power of two of 64-bit words: two bits
// of one word (a blocked filter: one memory access per trigram), the word chosen by
// the hash's low bits so that folding a filter in halves keeps every probe's bits.
struct Probes {
  std::uint64_t word;  // below 2^32: masked by the word count minus one
  std::uint64_t bits;
  explicit Probes(std::uint32_t trigram) {
    const std::uint64_t h = (trigram + 1ULL) * 0x9E3779B97F4A7C15ULL;
    word = h >> 32;
    bits = (1ULL << ((h >> 20) & 63)) | (1ULL << ((h >> 26) & 63));
  }
};

constexpr std::uint64_t kMaxBits = std::uint64_t{1} << 22;

// The smallest power of two of bits, at least 64, for `count` distinct trigrams.
std::uint64_t bitsFor(double count) {
  std::uint64_t bits = 64;
  while (bits < kMaxBits * 2 && static_cast<double>(bits) < count * TrigramFilter::kBitsPerTrigram)
    bits *= 2;
  return bits;
}

void setProbes(std::uint64_t* words, std::uint64_t wordMask, std::uint32_t t) {
  const Probes p(t);
  words[p.word & wordMask] |= p.bits;
}

constexpr auto kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = foldByte(static_cast<unsigned char>(c));
  return t;
}();

// Eight bytes as loaded (the first byte lowest), each folded as foldByte does, the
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

std::uint32_t checksum(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: in pieces for a record past 4 GiB.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1U << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

Stamp stampOf(const struct stat& st) {
  Stamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  s.mode = st.st_mode;
  return s;
}

size_t TrigramFilter::bytesFor(size_t count) { return bitsFor(static_cast<double>(count)) / 8; }

TrigramFilter TrigramFilter::of(const std::vector<std::uint32_t>& trigrams) {
  TrigramFilter f;
  const std::uint64_t bits = bitsFor(static_cast<double>(trigrams.size()));
  f.words.assign(bits / 64, 0);
  for (std::uint32_t t : trigrams) setProbes(f.words.data(), bits / 64 - 1, t);
  return f;
}

bool TrigramFilter::mayContain(std::uint32_t trigram) const {
  if (words.empty()) return true;
  const Probes p(trigram);
  return (words[p.word & (words.size() - 1)] & p.bits) == p.bits;
}

void FilterBuilder::start(std::uint64_t size) {
  const std::uint64_t bits =
      size == 0 ? kMaxBits : std::min(kMaxBits, bitsFor(static_cast<double>(size)));
  bits_.assign(bits / 64, 0);
  mask_ = bits / 64 - 1;
  trigram_ = 0;
  seen_ = 0;
}

void FilterBuilder::add(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  std::uint32_t t = trigram_;
  // The first two bytes of the file begin the first trigram.
  for (; i < size && seen_ + i < 2; ++i) t = (t << 8) | kFold[p[i]];
  std::uint64_t* const words = bits_.data();
  const std::uint64_t mask = mask_;
  // Eight bytes at a time: folded together, and each trigram taken from them on its
  // own rather than shifted in byte after byte, which keeps the loop short.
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
  if (static_cast<double>(set) >= m) return std::nullopt;
  // The usual estimate of the distinct items of a Bloom filter from its bits set.
  const double n = -(m / TrigramFilter::kProbes) * std::log1p(-static_cast<double>(set) / m);
  const std::uint64_t want = bitsFor(n);
  if (want / 8 > maxBytes) return std::nullopt;
  size_t words = bits_.size();
  while (words * 64 > want && words > 1) {
    words /= 2;
    for (size_t i = 0; i < words; ++i) bits_[i] |= bits_[i + words];
  }
  TrigramFilter f;
  f.words.assign(bits_.begin(), bits_.begin() + static_cast<std::ptrdiff_t>(words));
  return f;
}

std::vector<std::uint32_t> trigramsOf(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(foldByte(text[i])) << 16 |
                            static_cast<std::uint32_t>(foldByte(text[i + 1])) << 8 |
                            foldByte(text[i + 2]);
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

void DirectoryRecord::merge(DirectoryRecord&& update) {
  if (!(update.stamp == Stamp{})) stamp = update.stamp;
  std::sort(update.files.begin(), update.files.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
  std::vector<FileRecord> merged;
  merged.reserve(files.size() + update.files.size());
  auto a = files.begin();
  auto b = update.files.begin();
  while (a != files.end() || b != update.files.end()) {
    if (b == update.files.end() || (a != files.end() && a->name < b->name)) {
      merged.push_back(std::move(*a++));
    } else {
      if (a != files.end() && a->name == b->name) ++a;
      // The same name twice in one update: the later one counts.
      auto next = b + 1;
      if (next != update.files.end() && next->name == b->name) {
        ++b;
        continue;
      }
      merged.push_back(std::move(*b++));
    }
  }
  files = std::move(merged);
}

bool RecordView::File::mayContain(std::uint32_t trigram) const {
  if (wordCount == 0) return true;
  const Probes p(trigram);
  std::uint64_t w;
  std::memcpy(&w, words + (p.word & (wordCount - 1)) * sizeof w, sizeof w);
  return (w & p.bits) == p.bits;
}

bool RecordView::parse(std::string_view blob) {
  files_.clear();
  if (blob.size() < sizeof(std::uint32_t)) return false;
  const std::string_view body = blob.substr(0, blob.size() - sizeof(std::uint32_t));
  std::uint32_t sum = 0;
  std::memcpy(&sum, blob.data() + body.size(), sizeof sum);
  if (sum != checksum(body)) return false;
  Reader r{body};
  if (r.get<std::uint32_t>() != kMagic) return false;
  const auto count = r.get<std::uint32_t>();
  getStamp(r);
  if (!r.ok || count > r.in.size() / 56) return false;
  files_.reserve(count);
  for (std::uint32_t i = 0; i < count && r.ok; ++i) {
    File f;
    f.name = r.bytes(r.get<std::uint32_t>());
    f.stamp = getStamp(r);
    f.wordCount = r.get<std::uint32_t>();
    if ((f.wordCount & (f.wordCount - 1)) != 0) return false;
    f.words = r.bytes(static_cast<size_t>(f.wordCount) * sizeof(std::uint64_t)).data();
    if (!r.ok || (!files_.empty() && !(files_.back().name < f.name))) return false;
    files_.push_back(f);
  }
  if (!r.ok || !r.in.empty()) {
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

std::string encode(const DirectoryRecord& record) {
  std::string out;
  putValue(out, kMagic);
  putValue(out, static_cast<std::uint32_t>(record.files.size()));
  putStamp(out, record.stamp);
  for (const FileRecord& f : record.files) {
    putValue(out, static_cast<std::uint32_t>(f.name.size()));
    out.append(f.name);
    putStamp(out, f.stamp);
    putValue(out, static_cast<std::uint32_t>(f.filter.words.size()));
    if (!f.filter.words.empty())
      put(out, f.filter.words.data(), f.filter.words.size() * sizeof(std::uint64_t));
  }
  putValue(out, checksum(out));
  return out;
}

std::optional<DirectoryRecord> decode(std::string_view blob) {
  if (blob.size() < sizeof(std::uint32_t)) return std::nullopt;
  const std::string_view body = blob.substr(0, blob.size() - sizeof(std::uint32_t));
  std::uint32_t sum = 0;
  std::memcpy(&sum, blob.data() + body.size(), sizeof sum);
  if (sum != checksum(body)) return std::nullopt;
  Reader r{body};
  if (r.get<std::uint32_t>() != kMagic) return std::nullopt;
  const auto count = r.get<std::uint32_t>();
  DirectoryRecord rec;
  rec.stamp = getStamp(r);
  // Each file takes at least its fixed fields: a count past that is damage.
  if (!r.ok || count > r.in.size() / 56) return std::nullopt;
  rec.files.reserve(count);
  for (std::uint32_t i = 0; i < count && r.ok; ++i) {
    FileRecord f;
    f.name = std::string(r.bytes(r.get<std::uint32_t>()));
    f.stamp = getStamp(r);
    const auto words = r.get<std::uint32_t>();
    if ((words & (words - 1)) != 0) return std::nullopt;
    const std::string_view w = r.bytes(static_cast<size_t>(words) * sizeof(std::uint64_t));
    if (!r.ok) break;
    f.filter.words.resize(words);
    if (words != 0) std::memcpy(f.filter.words.data(), w.data(), w.size());
    if (!rec.files.empty() && !(rec.files.back().name < f.name)) return std::nullopt;
    rec.files.push_back(std::move(f));
  }
  if (!r.ok || !r.in.empty()) return std::nullopt;
  return rec;
}

}  // namespace swarmindex
