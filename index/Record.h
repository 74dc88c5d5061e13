#pragma once

// One directory's record in the store, and the trigram filter of a file. Internal to
// the index; not installed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace swarmindex {

// What identifies one state of a file: a file whose stamp is unchanged has the bytes
// it had when the stamp was taken (see Index.cpp for when a stamp is trusted).
struct Stamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  std::uint64_t mode = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const struct stat& st);

// A Bloom filter of a file's trigrams (3-byte sequences, ASCII letters folded to
// lower case), sized for a false-positive rate of 10% per trigram: 4.8 bits per
// distinct trigram, 3 probes.
class TrigramFilter {
 public:
  static constexpr int kProbes = 3;
  static constexpr double kBitsPerTrigram = 4.8;

  TrigramFilter() = default;
  // The filter of `trigrams` (distinct, each below 2^24).
  static TrigramFilter of(const std::vector<std::uint32_t>& trigrams);
  // Bytes a filter of `count` distinct trigrams takes.
  static size_t bytesFor(size_t count);
  // Whether the trigram may be in the set: false only for one that is not.
  bool mayContain(std::uint32_t trigram) const;

  std::vector<std::uint64_t> words;
};

// The folded, distinct trigrams of `text`; empty when it is shorter than 3 bytes.
std::vector<std::uint32_t> trigramsOf(std::string_view text);
// ASCII letters to lower case, every other byte as it is.
inline unsigned char foldByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

struct FileRecord {
  std::string name;
  Stamp stamp;
  TrigramFilter filter;
};

// One directory: its own stamp and its recorded regular files, sorted by name.
struct DirectoryRecord {
  Stamp stamp;
  std::vector<FileRecord> files;

  // The file of that name; null when none is recorded.
  const FileRecord* find(std::string_view name) const;
  // Adds the files of `update`, replacing those of the same names; takes its stamp
  // unless it has none.
  void merge(DirectoryRecord&& update);
};

// The record as the store keeps it, a checksum at its end.
std::string encode(const DirectoryRecord& record);
// The record `blob` holds; none when it is damaged (short, wrong checksum, bad fields).
std::optional<DirectoryRecord> decode(std::string_view blob);

}  // namespace swarmindex
