/*
 * Reads and writes one named file through C++ streams, copies and removes files, and answers
 * questions about a file from its stat data. File::open records direction and type and creates the
 * matching stream; the line and block methods check both before they touch it and throw
 * std::runtime_error on a mismatch, so open has to come first. File::copy goes round the streams
 * and moves bytes between two descriptors. FileInfo calls stat once, in its constructor, so its
 * answers are a snapshot that later changes to the file do not reach.
 */
#include "filesystem/File.h"

#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "filesystem/Error.h"
#include "filesystem/Path.h"
#include "filesystem/internal/Posix.h"

namespace FileSystem {

// ---------------------------------------------------------------------------
// Block

Block::Block(size_t size) : bytes_(size, 0) {}

// Copies the bytes from beg up to, but not including, end; the caller's buffer is not kept.
Block::Block(Byte* beg, Byte* end) : bytes_(beg, end) {}

void Block::push_back(Byte b) { bytes_.push_back(b); }

// The index is unsigned, so a negative value passed by mistake wraps to a huge one and is caught
// by the same test.
Byte& Block::operator[](size_t i) {
  if (i >= bytes_.size()) throw std::runtime_error("index out of range in Block");
  return bytes_[i];
}

Byte Block::operator[](size_t i) const {
  if (i >= bytes_.size()) throw std::runtime_error("index out of range in Block");
  return bytes_[i];
}

bool Block::operator==(const Block& block) const { return bytes_ == block.bytes_; }

bool Block::operator!=(const Block& block) const { return bytes_ != block.bytes_; }

size_t Block::size() const { return bytes_.size(); }

// ---------------------------------------------------------------------------
// File

File::File(const std::string& filespec) : name_(filespec) {}

// The streams belong to this object and are created by open, so either pointer may still be null
// here; deleting null does nothing.
File::~File() {
  close();
  delete pIStream;
  delete pOStream;
}

bool File::open(direction dirn, type typ) {
  dirn_ = dirn;
  typ_ = typ;
  // Text adds no flag. What keeps text and binary use apart is typ_, which the read and write
  // methods test.
  std::ios_base::openmode mode = typ == binary ? std::ios::binary : std::ios::openmode();
  bool opened;
  if (dirn == in) {
    // A second open reuses the stream object the first one created.
    if (pIStream == nullptr) pIStream = new std::ifstream;
    // Opening a file stream that is already open fails and sets failbit, so an earlier file is
    // closed first.
    if (pIStream->is_open()) pIStream->close();
    pIStream->clear();
    pIStream->open(name_, mode | std::ios::in);
    opened = pIStream->is_open() && pIStream->good();
  } else {
    if (pOStream == nullptr) pOStream = new std::ofstream;
    if (pOStream->is_open()) pOStream->close();
    pOStream->clear();
    pOStream->open(name_, mode | std::ios::out | std::ios::trunc);
    opened = pOStream->is_open() && pOStream->good();
  }
  if (!opened) good_ = false;
  return good_;
}

// Running into the end clears good(), and the next call throws, so ask isGood() between calls. For
// a file holding "a" and a newline, the first call returns "a" and the stream stays good, the
// second returns an empty string and reaches the end, and a third would throw.
std::string File::getLine() {
  if (pIStream == nullptr || !pIStream->good()) throw std::runtime_error("input stream not open");
  if (typ_ == binary) throw std::runtime_error("getting text line from binary file");
  if (dirn_ == out) throw std::runtime_error("reading output file");
  char buf[BufSize];
  buf[0] = '\0';
  pIStream->getline(buf, BufSize);
  return std::string(buf);  // up to the first NUL byte
}

void File::putLine(const std::string& s, bool wantReturn) {
  if (pOStream == nullptr || !pOStream->good()) throw std::runtime_error("output stream not open");
  if (typ_ == binary) throw std::runtime_error("writing text line to binary file");
  if (dirn_ == in) throw std::runtime_error("writing input file");
  for (char c : s) pOStream->put(c);
  if (wantReturn) pOStream->put('\n');
  // Flushed line by line, so that the line is handed to the system before the call returns;
  // putBlock leaves that to flush() or close().
  pOStream->flush();
}

// May return fewer bytes than asked for, or none, at the end. An 8-byte file read 4 at a time
// gives 4, 4 and then an empty block, because only the third call runs into the end; a fourth
// would throw.
Block File::getBlock(size_t size) {
  if (pIStream == nullptr || !pIStream->good()) throw std::runtime_error("input stream not open");
  if (typ_ == text) throw std::runtime_error("reading binary from text file");
  if (dirn_ == out) throw std::runtime_error("reading output file");
  Block blk;
  for (size_t i = 0; i < size; ++i) {
    char b;
    pIStream->get(b);
    // Tested before the append: when get() fails, b holds no byte of the file.
    if (!pIStream->good()) break;
    blk.push_back(b);
  }
  return blk;
}

void File::putBlock(const Block& blk) {
  if (pOStream == nullptr || !pOStream->good()) throw std::runtime_error("output stream not open");
  if (typ_ == text) throw std::runtime_error("writing binary to text file");
  if (dirn_ == in) throw std::runtime_error("writing input file");
  for (size_t i = 0; i < blk.size(); ++i) pOStream->put(blk[i]);
}

bool File::isGood() {
  if (!good_) return false;
  if (pIStream != nullptr)
    good_ = pIStream->good();
  else if (pOStream != nullptr)
    good_ = pOStream->good();
  else
    good_ = false;
  return good_;
}

void File::clear() {
  if (pIStream != nullptr) pIStream->clear();
  if (pOStream != nullptr) pOStream->clear();
}

void File::flush() {
  if (pOStream != nullptr) pOStream->flush();
}

// Can be called repeatedly: closing a stream that is not open would set failbit, hence the
// is_open() tests. The stream objects stay for a later open to reuse.
void File::close() {
  flush();
  if (pIStream != nullptr && pIStream->is_open()) pIStream->close();
  if (pOStream != nullptr && pOStream->is_open()) pOStream->close();
}

bool File::exists(const std::string& file) {
  std::ifstream probe(file);
  bool good = probe.good();
  probe.close();
  return good;
}

bool File::copy(const std::string& src, const std::string& dst, bool failIfExists) {
  if (failIfExists && exists(dst)) return false;
  UniqueFd in = posix::openForReading(src);
  if (!in) return false;
  struct stat st;
  // Only a regular file has a size to copy; anything else fails before the
  // destination is touched. (The source was opened non-blocking so that a FIFO
  // cannot hang us; for a regular file the flag has no effect.)
  if (posix::statOpen(in.get(), st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Opening the destination would empty it: when it is the source itself, under
  // this name or another, nothing is opened.
  struct stat target;
  // Device and inode together identify a file, and stat follows links, so a link to the source is
  // recognised too. When nothing exists at dst, stat fails and target is not read.
  if (::stat(dst.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino)
    return false;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  UniqueFd out = posix::openForWriting(dst, st.st_mode & 07777);
  if (!out) return false;
  // sendfile advances offset itself; only remaining is counted here. One call may move less than
  // asked, so with 10 bytes and a first call moving 4, offset is 4 and remaining 6. An empty
  // source skips the loop and succeeds. On a failure, the bytes already moved stay in the
  // destination.
  off_t offset = 0;
  off_t remaining = st.st_size;
  while (remaining > 0) {
    ssize_t moved = posix::retryOnEintr(
        [&] { return ::sendfile(out.get(), in.get(), &offset, static_cast<size_t>(remaining)); });
    if (moved < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    if (moved == 0) return false;  // the source shrank under us
    remaining -= moved;
  }
  return true;
}

// The C library's remove also deletes a directory if it is empty.
bool File::remove(const std::string& file) { return std::remove(file.c_str()) == 0; }

// ---------------------------------------------------------------------------
// FileInfo

FileInfo::FileInfo(const std::string& fileSpec) : error_(false), statbuf_{}, fileSpec_(fileSpec) {
  // stat follows symbolic links, so a link is described by its target. errno is read before any
  // other call could change it.
  if (::stat(fileSpec_.c_str(), &statbuf_) != 0) {
    error_ = true;
    std::cout << errorText(errno);
  }
}

bool FileInfo::good() { return !error_; }

std::string FileInfo::name() const { return Path::getName(fileSpec_, true); }

// The width is a minimum: 7 becomes "07", while 2024 stays "2024".
std::string FileInfo::intToString(long i) {
  std::ostringstream out;
  out.fill('0');
  out.width(2);
  out << i;
  return out.str();
}

std::string FileInfo::date(dateFormat df) const {
  struct tm local {};
  time_t seconds = statbuf_.st_mtim.tv_sec;
  ::localtime_r(&seconds, &local);
  // tm_mon counts from 0 and tm_year from 1900, so month 0, day 5 and year 124 give "01/05/2024",
  // in local time.
  std::string dateText = intToString(local.tm_mon + 1) + "/" + intToString(local.tm_mday) + "/" +
                         intToString(local.tm_year + 1900L);
  std::string timeText = intToString(local.tm_hour) + ":" + intToString(local.tm_min) + ":" +
                         intToString(local.tm_sec);
  if (df == dateformat) return dateText;
  if (df == timeformat) return timeText;
  return dateText + " " + timeText;
}

size_t FileInfo::size() const { return static_cast<size_t>(statbuf_.st_size); }

// These six answer false for every file, without looking at statbuf_.
bool FileInfo::isArchive() const { return false; }
bool FileInfo::isCompressed() const { return false; }
bool FileInfo::isEncrypted() const { return false; }
bool FileInfo::isOffLine() const { return false; }
bool FileInfo::isSystem() const { return false; }
bool FileInfo::isTemporary() const { return false; }

bool FileInfo::isDirectory() const { return !error_ && S_ISDIR(statbuf_.st_mode); }

bool FileInfo::isNormal() const { return !error_ && S_ISREG(statbuf_.st_mode); }

// Goes by a leading dot in the name alone, so it also works when stat failed.
bool FileInfo::isHidden() const {
  std::string n = name();
  return !n.empty() && n[0] == '.';
}

// True only when nobody has a write bit: 0444 is read-only, 0464 is not, because of the group's
// bit. It does not tell whether this process may write.
bool FileInfo::isReadOnly() const {
  return !error_ && (statbuf_.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Comparison uses name() only; size and times play no part.
bool FileInfo::operator<(const FileInfo& fi) const { return name() < fi.name(); }
bool FileInfo::operator==(const FileInfo& fi) const { return name() == fi.name(); }
bool FileInfo::operator>(const FileInfo& fi) const { return name() > fi.name(); }

// Compares whole seconds: of two files changed within the same second, neither is earlier nor
// later.
bool FileInfo::earlier(const FileInfo& fi) const {
  return statbuf_.st_mtim.tv_sec < fi.statbuf_.st_mtim.tv_sec;
}
bool FileInfo::later(const FileInfo& fi) const {
  return statbuf_.st_mtim.tv_sec > fi.statbuf_.st_mtim.tv_sec;
}
bool FileInfo::smaller(const FileInfo& fi) const { return size() < fi.size(); }
bool FileInfo::larger(const FileInfo& fi) const { return size() > fi.size(); }

}  // namespace FileSystem
