#include "filesystem/FileSystem.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "filesystem/internal/Posix.h"

namespace {

constexpr size_t kPathBufSize = 4096;

// Position of the last separator that getName/getPath use: the last "/" if there is
// one, otherwise the last backslash.
size_t lastSeparator(std::string_view s) {
  size_t pos = s.rfind('/');
  if (pos == std::string_view::npos) pos = s.rfind('\\');
  return pos;
}

bool hasShape(const std::string& pattern, const char* shape) {
  return pattern.find(shape) != std::string::npos;
}

// A resolved directory ends in "/." only when it names the directory itself with a
// "." component; the "." is dropped then. Any other name ending in a dot stays.
std::string withoutTrailingDotComponent(std::string path) {
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.resize(path.size() - 2);
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wildcard matching

namespace {

using View = std::string_view;

// The rules of Path::getName and Path::getExt, on views and without building
// strings: match() runs for every file and pattern of a walk.
View nameView(View s, bool withExt) {
  size_t pos = lastSeparator(s);
  View name = pos == View::npos ? s : s.substr(pos + 1);
  if (withExt) return name;
  size_t dot = name.find('.');
  return dot == View::npos ? name : name.substr(0, dot);
}

// The extension, not yet lowercased. One backward pass finds the last dot, the
// last "/" and the last backslash.
View extView(View s) {
  size_t slash = View::npos, back = View::npos, dot = View::npos;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '.') {
      if (dot == View::npos) dot = i;
    } else if (c == '/') {
      if (slash == View::npos) slash = i;
    } else if (c == '\\') {
      if (back == View::npos) back = i;
    }
  }
  if (slash != View::npos || back != View::npos) {
    size_t sep;
    if (slash != View::npos && back != View::npos)
      sep = slash < back ? slash : back;
    else
      sep = slash != View::npos ? slash : back;
    if (dot != View::npos && dot < sep) return View();
  }
  if (dot == View::npos) return View();
  return s.substr(dot + 1);
}

// Equality after the C locale's lower-case conversion (ASCII letters only).
bool equalsIgnoringAsciiCase(View a, View b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool match(const std::string& input, const std::string& pattern) {
  if (input == pattern) return true;
  if (pattern == "*.*") return true;
  if (hasShape(pattern, "*.") && equalsIgnoringAsciiCase(extView(input), extView(pattern)))
    return true;
  if (hasShape(pattern, ".*") && nameView(input, false) == nameView(pattern, false)) return true;
  return false;
}

namespace FileSystem {

// ---------------------------------------------------------------------------
// Path

std::string Path::getFullFileSpec(const std::string& fileSpec) {
  std::string dir = getPath(fileSpec);
  std::array<char, kPathBufSize> buf{};
  if (::realpath(dir.c_str(), buf.data()) == nullptr) return std::string();
  return withoutTrailingDotComponent(buf.data());
}

std::string Path::getPath(const std::string& fileSpec) {
  size_t pos = lastSeparator(fileSpec);
  if (pos == std::string::npos) return ".";
  return toLower(fileSpec.substr(0, pos + 1));
}

// The rules themselves live in nameView and extView, which match() uses too.
std::string Path::getName(const std::string& fileSpec, bool withExt) {
  return std::string(nameView(fileSpec, withExt));
}

std::string Path::getExt(const std::string& fileSpec) {
  return toLower(std::string(extView(fileSpec)));
}

std::string Path::fileSpec(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  char last = path.back();
  if (last == '/' || last == '\\') return path + name;
  if (path.find('/') != std::string::npos) return path + "/" + name;
  if (path.find('\\') != std::string::npos) return path + "\\" + name;
  return path + "/" + name;
}

std::string Path::toLower(const std::string& src) {
  std::string out(src.size(), '\0');
  for (size_t i = 0; i < src.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(src[i])));
  return out;
}

std::string Path::toUpper(const std::string& src) {
  std::string out(src.size(), '\0');
  for (size_t i = 0; i < src.size(); ++i)
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
  return out;
}

// ---------------------------------------------------------------------------
// Directory

bool Directory::create(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (::mkdir(path.c_str(), 0777) != 0) return false;
  return ::chmod(path.c_str(), 0777) == 0;
}

bool Directory::remove(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    errno = ENOTDIR;
    return false;
  }
  return ::rmdir(path.c_str()) == 0;
}

bool Directory::exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Directory::getCurrentDirectory() {
  std::array<char, kPathBufSize> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::string();
  return withoutTrailingDotComponent(buf.data());
}

bool Directory::setCurrentDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

DirectoryListing Directory::list(const std::string& path) {
  return DirectoryStream::open(path).read();
}

bool Directory::entryMatches(const std::string& entryName, const std::string& pattern) {
  if (entryName.find('\\') == std::string::npos) return match(entryName, pattern);
  return match(Path::getName(entryName, true), pattern);
}

std::vector<std::string> Directory::getFiles(const std::string& path, const std::string& pattern) {
  std::vector<std::string> result;
  for (std::string& name : list(path).files) {
    if (entryMatches(name, pattern)) result.push_back(std::move(name));
  }
  return result;
}

std::vector<std::string> Directory::getDirectories(const std::string& path,
                                                   const std::string& /*pattern*/) {
  return list(path).directories;
}

// ---------------------------------------------------------------------------
// Block

Block::Block(size_t size) : bytes_(size, 0) {}

Block::Block(Byte* beg, Byte* end) : bytes_(beg, end) {}

void Block::push_back(Byte b) { bytes_.push_back(b); }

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

File::~File() {
  close();
  delete pIStream;
  delete pOStream;
}

bool File::open(direction dirn, type typ) {
  dirn_ = dirn;
  typ_ = typ;
  std::ios_base::openmode mode = typ == binary ? std::ios::binary : std::ios::openmode();
  bool opened;
  if (dirn == in) {
    // A second open reuses the stream object the first one created.
    if (pIStream == nullptr) pIStream = new std::ifstream;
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
  pOStream->flush();
}

Block File::getBlock(size_t size) {
  if (pIStream == nullptr || !pIStream->good()) throw std::runtime_error("input stream not open");
  if (typ_ == text) throw std::runtime_error("reading binary from text file");
  if (dirn_ == out) throw std::runtime_error("reading output file");
  Block blk;
  for (size_t i = 0; i < size; ++i) {
    char b;
    pIStream->get(b);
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
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Opening the destination would empty it: when it is the source itself, under
  // this name or another, nothing is opened.
  struct stat target;
  if (::stat(dst.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino)
    return false;
  UniqueFd out = posix::openForWriting(dst, st.st_mode & 07777);
  if (!out) return false;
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

bool File::remove(const std::string& file) { return std::remove(file.c_str()) == 0; }

// ---------------------------------------------------------------------------
// FileInfo

FileInfo::FileInfo(const std::string& fileSpec) : error_(false), statbuf_{}, fileSpec_(fileSpec) {
  if (::stat(fileSpec_.c_str(), &statbuf_) != 0) {
    error_ = true;
    std::cout << posix::errorText(errno);
  }
}

bool FileInfo::good() { return !error_; }

std::string FileInfo::name() const { return Path::getName(fileSpec_, true); }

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
  std::string dateText = intToString(local.tm_mon + 1) + "/" + intToString(local.tm_mday) + "/" +
                         intToString(local.tm_year + 1900L);
  std::string timeText = intToString(local.tm_hour) + ":" + intToString(local.tm_min) + ":" +
                         intToString(local.tm_sec);
  if (df == dateformat) return dateText;
  if (df == timeformat) return timeText;
  return dateText + " " + timeText;
}

size_t FileInfo::size() const { return static_cast<size_t>(statbuf_.st_size); }

bool FileInfo::isArchive() const { return false; }
bool FileInfo::isCompressed() const { return false; }
bool FileInfo::isEncrypted() const { return false; }
bool FileInfo::isOffLine() const { return false; }
bool FileInfo::isSystem() const { return false; }
bool FileInfo::isTemporary() const { return false; }

bool FileInfo::isDirectory() const { return !error_ && S_ISDIR(statbuf_.st_mode); }

bool FileInfo::isNormal() const { return !error_ && S_ISREG(statbuf_.st_mode); }

bool FileInfo::isHidden() const {
  std::string n = name();
  return !n.empty() && n[0] == '.';
}

bool FileInfo::isReadOnly() const {
  return !error_ && (statbuf_.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool FileInfo::operator<(const FileInfo& fi) const { return name() < fi.name(); }
bool FileInfo::operator==(const FileInfo& fi) const { return name() == fi.name(); }
bool FileInfo::operator>(const FileInfo& fi) const { return name() > fi.name(); }

bool FileInfo::earlier(const FileInfo& fi) const {
  return statbuf_.st_mtim.tv_sec < fi.statbuf_.st_mtim.tv_sec;
}
bool FileInfo::later(const FileInfo& fi) const {
  return statbuf_.st_mtim.tv_sec > fi.statbuf_.st_mtim.tv_sec;
}
bool FileInfo::smaller(const FileInfo& fi) const { return size() < fi.size(); }
bool FileInfo::larger(const FileInfo& fi) const { return size() > fi.size(); }

}  // namespace FileSystem
