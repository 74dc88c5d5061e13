// Fuzzes the index's directory records, which are read back from a store file that
// anything may have damaged. The input is read twice:
//  - as a stored record: parsing it must not fault, the view and the copy must agree,
//    and a record that parses must come out the same when encoded again;
//  - as the makings of a record (names, stamps and file contents, split at NUL bytes)
//    and of an update to it: encoded, it must parse to what went in, every trigram of
//    each file's content must pass its filter, and the merge must hold exactly the
//    names it should.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "index/Record.h"

namespace {

using namespace swarmindex;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void asStored(std::string_view blob) {
  RecordView view;
  const bool parsed = view.parse(blob);
  const auto decoded = decode(blob);
  require(parsed == decoded.has_value(), "the view and decode agree on damage");
  if (!parsed) {
    require(view.empty(), "a damaged record shows no file");
    return;
  }
  require(view.files().size() == decoded->files.size(), "as many files in both");
  for (size_t i = 0; i < view.files().size(); ++i) {
    const RecordView::File& v = view.files()[i];
    const FileRecord& f = decoded->files[i];
    require(v.name == f.name && v.stamp == f.stamp, "the same file in both");
    require(v.wordCount == f.filter.words.size(), "the same filter in both");
    require(view.find(v.name) == &v, "each file is found by its name");
    for (std::uint32_t t : {0U, 0x616263U, 0xFFFFFFU})
      require(v.mayContain(t) == f.filter.mayContain(t), "the same answers in both");
  }
  require(encode(*decoded) == blob, "a record encodes to the bytes it was read from");
}

// The next piece of `in` up to a NUL byte (or its end).
std::string_view piece(std::string_view& in) {
  const size_t end = in.find('\0');
  std::string_view out = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return out;
}

std::uint64_t number(std::string_view bytes) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
  return v;
}

void asMakings(std::string_view in) {
  // Pairs of (name, content); a name's first byte also picks the file's stamp.
  std::map<std::string, std::string> contents;
  DirectoryRecord rec;
  rec.stamp = Stamp{number(in), 2, 3, -4, 5, 040755};
  std::vector<EncodedFile> update;
  std::set<std::string> updated;
  int n = 0;
  while (!in.empty() && n++ < 16) {
    const std::string name(piece(in));
    const std::string content(piece(in));
    FileRecord f;
    f.name = name;
    const std::uint64_t k = number(name);
    f.stamp = Stamp{k, k >> 8, content.size(), static_cast<std::int64_t>(k * 7919),
                    static_cast<std::int64_t>(k) - 3, 0100000 | (k & 07777)};
    FilterBuilder b;
    b.start(content.size() + 1);  // 0 would be "unknown": the largest filter
    b.add(content.data(), content.size());
    if (auto filter = b.finish(1 << 20)) f.filter = std::move(*filter);
    for (std::uint32_t t : trigramsOf(content))
      require(f.filter.mayContain(t), "every trigram of the content passes its filter");
    if (n % 3 == 0) {
      update.push_back(encodeFile(f));
      updated.insert(name);
      contents[name] = content;
    } else if (contents.count(name) == 0) {
      contents[name] = content;
      rec.files.push_back(std::move(f));
    }
  }
  std::sort(rec.files.begin(), rec.files.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
  const std::string blob = encode(rec);
  asStored(blob);
  // From a base device and back: the same stamps.
  const std::uint64_t base = number(blob.substr(blob.size() - 4)) * 0x9E3779B97F4A7C15ULL;
  const auto based = decode(encode(rec, base), base);
  require(based.has_value() && based->files.size() == rec.files.size(), "a based record parses");
  for (size_t i = 0; i < rec.files.size(); ++i)
    require(based->files[i].stamp == rec.files[i].stamp, "a based record keeps its stamps");
  // Merged with names gone that start with 'x'.
  const Stamp now{9, 9, 9, 9, 9, 040700};
  const std::string merged =
      merge(blob, now, update, [](std::string_view name) { return name.empty() || name[0] != 'x'; });
  const auto back = decode(merged);
  require(back.has_value(), "a merged record parses");
  require(back->stamp == now, "a merged record takes the directory's stamp now");
  std::set<std::string> want = updated;
  for (const FileRecord& f : rec.files)
    if (f.name.empty() || f.name[0] != 'x') want.insert(f.name);
  std::set<std::string> got;
  for (const FileRecord& f : back->files) got.insert(f.name);
  require(got == want && got.size() == back->files.size(),
          "a merge holds the updated names and the old ones still there, once each");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  asStored(in);
  asMakings(in);
  return 0;
}
