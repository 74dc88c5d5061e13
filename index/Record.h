#pragma once

// One directory's record in the store, and the trigram filter of a file. Internal to
// the index; not installed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace swarmindex {

// What identifies one state of a file: a file whose stamp is unchanged has the bytes
// it had when the stamp was taken (see Index.cpp for when a stamp is trusted).
struct Stamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  std::uint64_t mode = 0;
  bool operator==(const Stamp&) const = default;
};

// A Bloom filter of a file's trigrams (3-byte sequences, ASCII letters folded to
// lower case), blocked: each trigram sets two bits of one 64-bit word. The probes
// choose a word among 2^span; a filter of fewer words (any count up to that) takes
// each probe's word scaled down to its own count, so that a filter built for more
// trigrams than a file has folds to the words its trigrams need. Sized at 6.3 bits per
// distinct trigram, a false-positive rate of about 8% per trigram (Record_test holds it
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

  // For tests: every builder takes the loops for any processor (true) or the fastest
  // this one has (false, at first). The bits are the same either way.
  static void useGenericLoops(bool generic);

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

struct FileRecord {
  std::string name;
  Stamp stamp;
  TrigramFilter filter;
};

// One directory's record, or one chunk of it (see mergeChunks): the directory's stamp
// and recorded regular files, sorted by name.
struct DirectoryRecord {
  Stamp stamp;
  std::vector<FileRecord> files;

  // The file of that name; null when none is recorded.
  const FileRecord* find(std::string_view name) const;
};

// A file's part of a record, encoded on its own (by the searcher that read the file),
// so that the store's writers only splice bytes.
struct EncodedFile {
  std::string name;
  std::string bytes;
  std::uint32_t checksum = 0;  // the part's own, the last four of `bytes`
};
// A file's device is kept as its difference from `baseDevice` (the tree's root's: the
// same for every file but those below other mounts), and read back the same way.
EncodedFile encodeFile(const FileRecord& file, std::uint64_t baseDevice = 0);

// A record read in place, for lookups: its files point into the bytes it was parsed
// from, which must outlive it. Sorted by name, as stored.
class RecordView {
 public:
  struct File {
    std::string_view name;
    Stamp stamp;
    const char* words = nullptr;  // the filter's 64-bit words, unaligned
    std::uint32_t wordCount = 0;
    int span = 0;  // as TrigramFilter::span
    std::string_view bytes;  // the file's encoded part of the record
    std::uint32_t checksum = 0;  // the part's own, its last four bytes
    // As TrigramFilter::mayContain.
    bool mayContain(std::uint32_t trigram) const;
  };
  // Whether `blob` holds an undamaged record; the view then shows it, its files'
  // devices as encoded from `baseDevice` (see encodeFile).
  bool parse(std::string_view blob, std::uint64_t baseDevice = 0);
  const File* find(std::string_view name) const;
  bool empty() const { return files_.empty(); }
  const std::vector<File>& files() const { return files_; }

 private:
  std::vector<File> files_;
};

// The record as the store keeps it, a checksum at its end; its files' parts encoded
// from `baseDevice` (see encodeFile).
std::string encode(const DirectoryRecord& record, std::uint64_t baseDevice = 0);
// The record `blob` holds; none when it is damaged (short, wrong checksum, bad fields).
std::optional<DirectoryRecord> decode(std::string_view blob, std::uint64_t baseDevice = 0);

// The record of a directory whose stamp is now `stamp`: the files of `update` (in any
// order; of one name twice the later counts) and those of `old` (a stored record; empty
// or damaged: none) of other names for which `stillThere` says true.
std::string merge(std::string_view old, const Stamp& stamp, std::vector<EncodedFile>& update,
                  const std::function<bool(std::string_view name)>& stillThere);
// The same record as merge gives, in records (chunks) of consecutive names whose files'
// parts take at most `maxBytes` together (a file whose part alone takes more, in a
// chunk of its own); one empty record when no file is left.
std::vector<std::string> mergeChunks(std::string_view old, const Stamp& stamp,
                                     std::vector<EncodedFile>& update,
                                     const std::function<bool(std::string_view name)>& stillThere,
                                     size_t maxBytes);

}  // namespace swarmindex
