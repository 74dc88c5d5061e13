#include "index/Record.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace swarmindex {

namespace {

constexpr std::uint32_t kMagic = 0x31584953;  // "SIX1"

// The probes of one trigram in a filter of `bits` bits.
struct Probes {
  std::uint32_t first, step;
  explicit Probes(std::uint32_t trigram) {
    const std::uint64_t h = (trigram + 1ULL) * 0x9E3779B97F4A7C15ULL;
    first = static_cast<std::uint32_t>(h >> 32);
    step = static_cast<std::uint32_t>(h) | 1U;
  }
  static std::uint64_t at(std::uint32_t x, std::uint64_t bits) { return (x * bits) >> 32; }
};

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

size_t TrigramFilter::bytesFor(size_t count) {
  const auto bits = static_cast<size_t>(std::ceil(static_cast<double>(count) * kBitsPerTrigram));
  return std::max<size_t>(1, (bits + 63) / 64) * 8;
}

TrigramFilter TrigramFilter::of(const std::vector<std::uint32_t>& trigrams) {
  TrigramFilter f;
  f.words.assign(bytesFor(trigrams.size()) / 8, 0);
  const std::uint64_t bits = f.words.size() * 64;
  for (std::uint32_t t : trigrams) {
    Probes p(t);
    std::uint32_t x = p.first;
    for (int i = 0; i < kProbes; ++i, x += p.step) {
      const std::uint64_t b = Probes::at(x, bits);
      f.words[b / 64] |= 1ULL << (b % 64);
    }
  }
  return f;
}

bool TrigramFilter::mayContain(std::uint32_t trigram) const {
  if (words.empty()) return true;
  const std::uint64_t bits = words.size() * 64;
  Probes p(trigram);
  std::uint32_t x = p.first;
  for (int i = 0; i < kProbes; ++i, x += p.step) {
    const std::uint64_t b = Probes::at(x, bits);
    if ((words[b / 64] & (1ULL << (b % 64))) == 0) return false;
  }
  return true;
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
    const std::string_view w = r.bytes(static_cast<size_t>(words) * sizeof(std::uint64_t));
    if (!r.ok) break;
    f.filter.words.resize(words);
    std::memcpy(f.filter.words.data(), w.data(), w.size());
    if (!rec.files.empty() && !(rec.files.back().name < f.name)) return std::nullopt;
    rec.files.push_back(std::move(f));
  }
  if (!r.ok || !r.in.empty()) return std::nullopt;
  return rec;
}

}  // namespace swarmindex
