#pragma once

// The record codec: one directory's record as the store keeps it (its stamp and its
// files' stamps and trigram filters, TrigramFilter.h), encoded, checked, read in place
// for lookups and merged with the files a search has just read. Internal to the index;
// not installed. Pure functions of their arguments, and values owned by whoever holds
// them, for any thread; a RecordView points into bytes its caller keeps alive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/TrigramFilter.h"

namespace swarmindex {

// What identifies one state of a file: a file whose stamp is unchanged has the bytes
// it had when the stamp was taken (see Index.cpp for when a stamp is trusted).
struct Stamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  std::uint64_t mode = 0;
  bool operator==(const Stamp&) const = default;
};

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
    int span = 0;                // as TrigramFilter::span
    std::string_view bytes;      // the file's encoded part of the record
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
