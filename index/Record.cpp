#include "index/Record.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "index/TrigramProbes.h"

namespace swarmindex {

namespace {

constexpr std::uint32_t kMagic = 0x34584953;  // "SIX4"

constexpr std::uint64_t kMaxBits = TrigramFilter::kMaxBits;

void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
template <typename T>
void putValue(std::string& out, T v) {
  put(out, &v, sizeof v);
}

// The unread rest of a record blob: reads fields from its front, failing once past its end.
struct BlobCursor {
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

std::uint64_t getVarint(BlobCursor& r) {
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

Stamp getStamp(BlobCursor& r) {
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

bool getFile(BlobCursor& r, std::uint64_t baseDevice, RecordView::File& f) {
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
  f.stamp.ctimeNs = static_cast<std::int64_t>(static_cast<std::uint64_t>(f.stamp.mtimeNs) + delta);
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
  BlobCursor r{blob};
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
  BlobCursor r{blob};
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
