#pragma once

// Files of the file system layer: a named file read or written as text lines or
// byte blocks, the byte buffer those blocks are, and a snapshot of a file's
// information. Every operation is safe to call from any number of threads unless its
// class says otherwise; no operation keeps shared state.

#include <sys/stat.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "interfaces/Export.h"

namespace FileSystem {

using Byte = char;

// A byte buffer: what binary reads return and binary writes take. A plain value.
class SWARM_EXPORT Block {
 public:
  explicit Block(size_t size = 0);
  Block(Byte* beg, Byte* end);
  void push_back(Byte b);
  // Both throw std::runtime_error("index out of range in Block") when i >= size().
  Byte& operator[](size_t i);
  Byte operator[](size_t i) const;
  bool operator==(const Block& block) const;
  bool operator!=(const Block& block) const;
  size_t size() const;

 private:
  std::vector<Byte> bytes_;
};

// A named file opened once, for reading or for writing, in text or binary mode.
// Owns the streams it opens and closes them when destroyed. Not copyable; used by
// one thread at a time. Misuse throws std::runtime_error with a fixed message; a
// file that cannot be opened is a false open() and a not-good file.
class SWARM_EXPORT File {
 public:
  enum direction { in = 0, out = 1 };
  enum type { text = 0, binary = 1 };
  static constexpr size_t BufSize = 255;

  explicit File(const std::string& filespec);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens name() in the given direction and mode; answers the good flag afterwards.
  bool open(direction dirn, type typ = text);
  // The next line without its newline, at most BufSize - 1 characters.
  std::string getLine();
  void putLine(const std::string& s, bool wantReturn = true);
  // Up to `size` bytes; fewer at the end of the data.
  Block getBlock(size_t size);
  void putBlock(const Block& blk);
  // Whether the file can still be read or written. Once false, false for good.
  bool isGood();
  void clear();
  void flush();
  void close();
  const std::string& name() const { return name_; }

  // Whether `file` can be opened for reading.
  static bool exists(const std::string& file);
  // Copies every byte of `src` to `dst`; false when any step fails.
  static bool copy(const std::string& src, const std::string& dst, bool failIfExists = false);
  static bool remove(const std::string& file);

 private:
  std::string name_;
  std::ifstream* pIStream = nullptr;
  std::ofstream* pOStream = nullptr;
  direction dirn_ = in;
  type typ_ = text;
  bool good_ = true;
};

// A snapshot of what stat() reports about one path, taken at construction.
// Copyable; `date` is safe to call from several threads.
class SWARM_EXPORT FileInfo {
 public:
  enum dateFormat { fullformat = 0, timeformat = 1, dateformat = 2 };

  explicit FileInfo(const std::string& fileSpec);
  bool good();
  std::string name() const;
  // "MM/DD/YYYY hh:mm:ss", "hh:mm:ss" or "MM/DD/YYYY", in local time.
  std::string date(dateFormat df = fullformat) const;
  size_t size() const;
  bool isArchive() const;
  bool isCompressed() const;
  bool isDirectory() const;
  bool isEncrypted() const;
  bool isHidden() const;
  bool isNormal() const;
  bool isOffLine() const;
  // True when nobody has a write permission bit on the file.
  bool isReadOnly() const;
  bool isSystem() const;
  bool isTemporary() const;
  bool operator<(const FileInfo& fi) const;
  bool operator==(const FileInfo& fi) const;
  bool operator>(const FileInfo& fi) const;
  bool earlier(const FileInfo& fi) const;
  bool later(const FileInfo& fi) const;
  bool smaller(const FileInfo& fi) const;
  bool larger(const FileInfo& fi) const;

 private:
  static std::string intToString(long i);

  bool error_;
  struct stat statbuf_;
  std::string fileSpec_;
};

}  // namespace FileSystem
