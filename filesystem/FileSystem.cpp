#include "filesystem/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "filesystem/Descriptors.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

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

// Closes a descriptor on every way out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A file descriptor opened for a scan, counted among the layer's short-lived ones;
// closed, and the close counted, on every way out of a scope.
class ScanFd {
 public:
  // Opens `path` for reading. When the process is out of descriptors, waits for one
  // of ours to close and tries again, as long as there is one to wait for.
  explicit ScanFd(const std::string& path) {
    FileSystem::DescriptorGate& gate = FileSystem::DescriptorGate::instance();
    for (;;) {
      uint64_t mark = gate.mark();
      fd_ = openForReading(path);
      if (fd_ >= 0) {
        gate.opened();
        return;
      }
      error_ = errno;
      if (!FileSystem::outOfDescriptors(error_) || !gate.waitAfterFull(mark)) return;
    }
  }
  ~ScanFd() {
    if (fd_ < 0) return;
    ::close(fd_);
    FileSystem::DescriptorGate::instance().closed();
  }
  ScanFd(const ScanFd&) = delete;
  ScanFd& operator=(const ScanFd&) = delete;
  int get() const { return fd_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Reads up to `size` bytes, retrying on EINTR. Returns bytes read, 0 at the end,
// -1 with errno set on failure.
ssize_t readSome(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// How common each byte is in source code and text (0 = rarest, 255 = most common),
// measured over a mix of C and C++ headers, Python sources and documentation. Used
// to choose the byte of the search text that memchr looks for.
// clang-format off
constexpr unsigned char kByteRank[256] = {
    252, 203, 185, 173, 167, 175, 162, 155, 164, 200, 244, 152, 158, 149, 145, 153,
    147, 127, 129, 135, 132, 125, 122, 123, 126, 124, 117, 114, 119, 110, 113, 120,
    255, 133, 207, 205, 140, 131, 161, 193, 230, 232, 231, 151, 228, 215, 217, 233,
    213, 210, 197, 187, 182, 189, 181, 165, 180, 188, 202, 199, 206, 194, 209, 115,
    156, 220, 190, 224, 208, 235, 198, 196, 191, 227, 143, 183, 222, 204, 225, 223,
    216, 136, 221, 239, 229, 195, 186, 163, 192, 178, 157, 169, 172, 171, 92,  250,
    170, 245, 218, 243, 241, 254, 238, 226, 236, 248, 179, 214, 242, 234, 249, 246,
    240, 159, 247, 251, 253, 237, 212, 201, 211, 219, 177, 166, 176, 174, 107, 32,
    138, 11,  69,  104, 112, 87,  35,  59,  141, 150, 72,  130, 105, 94,  23,  70,
    134, 100, 73,  118, 88,  66,  67,  108, 116, 42,  34,  68,  95,  82,  25,  79,
    154, 1,   36,  44,  60,  64,  142, 57,  96,  81,  33,  144, 84,  45,  24,  14,
    99,  6,   38,  58,  27,  26,  49,  47,  97,  55,  54,  63,  51,  71,  20,  37,
    93,  83,  128, 103, 10,  29,  28,  98,  21,  75,  3,   43,  0,   13,  74,  30,
    160, 137, 91,  48,  139, 22,  15,  90,  146, 31,  168, 61,  4,   102, 46,  18,
    111, 56,  85,  62,  5,   86,  16,  50,  121, 89,  2,   78,  65,  19,  41,  52,
    184, 101, 8,   106, 76,  53,  39,  40,  109, 7,   80,  17,  9,   12,  77,  148,
};
// clang-format on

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
  std::string resolved(buf.data());
  if (!resolved.empty() && resolved.back() == '.' && resolved.size() >= 2)
    return resolved.substr(0, resolved.size() - 2);
  return resolved;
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
  std::string cwd(buf.data());
  if (!cwd.empty() && cwd.back() == '.' && cwd.size() >= 2) return cwd.substr(0, cwd.size() - 2);
  return cwd;
}

bool Directory::setCurrentDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

DirectoryStream::~DirectoryStream() { close(); }

void DirectoryStream::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (kept_)
    DescriptorGate::instance().keptClosed();
  else
    DescriptorGate::instance().closed();
}

DirectoryStream::DirectoryStream(DirectoryStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      openError_(other.openError_),
      readFault_(other.readFault_),
      consumed_(other.consumed_),
      kept_(other.kept_) {}

DirectoryStream& DirectoryStream::operator=(DirectoryStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    openError_ = other.openError_;
    readFault_ = other.readFault_;
    consumed_ = other.consumed_;
    kept_ = other.kept_;
  }
  return *this;
}

void DirectoryStream::keep() {
  if (fd_ < 0 || kept_) return;
  kept_ = true;
  DescriptorGate::instance().kept();
}

namespace {

// The last name component of `path`, ignoring trailing separators.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

DirectoryStream DirectoryStream::opened(int base, const char* name, std::string_view lastName,
                                        int flags) {
  DirectoryStream stream;
  if (DirectoryFaultHook hook = directoryFaultHook()) {
    stream.openError_ = hook(lastName, DirectoryStep::open);
    if (stream.openError_ != 0) return stream;
    stream.readFault_ = hook(lastName, DirectoryStep::read);
  }
  DescriptorGate& gate = DescriptorGate::instance();
  for (;;) {
    uint64_t mark = gate.mark();
    int fd;
    do {
      fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      gate.opened();
      stream.fd_ = fd;
      return stream;
    }
    int err = errno;
    if (outOfDescriptors(err) && gate.waitAfterFull(mark)) continue;
    stream.openError_ = err;
    return stream;
  }
}

DirectoryStream DirectoryStream::open(const std::string& path) {
  return opened(AT_FDCWD, path.c_str(), lastComponent(path), 0);
}

DirectoryStream DirectoryStream::openChild(const std::string& name) const {
  if (fd_ < 0) {
    DirectoryStream closed;
    closed.openError_ = EBADF;
    return closed;
  }
  return opened(fd_, name.c_str(), name, O_NOFOLLOW);
}

int DirectoryStream::forEachEntry(EntryFn fn, void* context) {
  if (fd_ < 0) return 0;
  if (consumed_ && ::lseek(fd_, 0, SEEK_SET) != 0) return errno;
  consumed_ = true;
  // One buffer per thread, reused for every directory that thread lists.
  static thread_local std::vector<char> buf(64 * 1024);
  for (int batch = 0;; ++batch) {
    if (batch == 1 && readFault_ != 0) return readFault_;
    ssize_t n;
    do {
      n = ::getdents64(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n == 0) return 0;
    if (n < 0) return errno;
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems report no type; ask without following links.
        struct stat st;
        if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode))
          type = DT_REG;
        else if (S_ISDIR(st.st_mode))
          type = DT_DIR;
        else
          continue;
      }
      if (type == DT_REG) {
        fn(context, std::string_view(name), false);
      } else if (type == DT_DIR) {
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        fn(context, std::string_view(name), true);
      }
    }
  }
}

DirectoryListing DirectoryStream::read() {
  DirectoryListing listing;
  forEachEntry([&](std::string_view name, bool isDirectory) {
    (isDirectory ? listing.directories : listing.files).emplace_back(name);
  });
  return listing;
}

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
  FdCloser in(openForReading(src));
  if (in.get() < 0) return false;
  struct stat st;
  // Only a regular file has a size to copy; anything else fails before the
  // destination is touched. (The source was opened non-blocking so that a FIFO
  // cannot hang us; for a regular file the flag has no effect.)
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int outFd;
  do {
    outFd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  } while (outFd < 0 && errno == EINTR);
  FdCloser out(outFd);
  if (out.get() < 0) return false;
  off_t offset = 0;
  off_t remaining = st.st_size;
  while (remaining > 0) {
    ssize_t moved = ::sendfile(out.get(), in.get(), &offset, static_cast<size_t>(remaining));
    if (moved < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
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
    char buf[256];
    const char* text = ::strerror_r(errno, buf, sizeof buf);
    std::cout << text;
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

// ---------------------------------------------------------------------------
// TextScanner

TextScanner::TextScanner(std::string text, size_t blockSize)
    : text_(std::move(text)), blockSize_(blockSize) {
  impossible_ = text_.find('\n') != std::string::npos;
  // The bytes the scan filters on: the rarest, then the rarest of the rest (each
  // preferring a byte value not chosen yet, which filters better). A short text
  // repeats its positions.
  size_t chosen = 0;
  for (; chosen < 3 && chosen < text_.size(); ++chosen) {
    int best = INT_MAX;
    for (size_t i = 0; i < text_.size(); ++i) {
      bool taken = false, sameValue = false;
      for (size_t c = 0; c < chosen; ++c) {
        taken = taken || filterAt_[c] == i;
        sameValue = sameValue || text_[filterAt_[c]] == text_[i];
      }
      if (taken) continue;
      int rank = kByteRank[static_cast<unsigned char>(text_[i])] + (sameValue ? 256 : 0);
      if (rank < best) {
        best = rank;
        filterAt_[chosen] = i;
      }
    }
  }
  for (size_t c = chosen; c < 3; ++c) filterAt_[c] = filterAt_[c == 0 ? 0 : c - 1];
  rareIndex_ = filterAt_[0];
  if (blockSize_ < 1) blockSize_ = 1;  // every read asks for at least one byte
}

namespace {

// First start position in [0, size - n] where the whole text occurs, by memchr on
// the byte at `rare` and a compare at each hit.
const char* findByOneByte(const char* data, size_t size, const char* text, size_t n, size_t rare) {
  if (size < n) return nullptr;
  const char* p = data + rare;
  const char* const last = data + (size - n) + rare;  // inclusive
  while (p <= last) {
    const void* hit = std::memchr(p, text[rare], static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return nullptr;
    const char* start = static_cast<const char*>(hit) - rare;
    if (std::memcmp(start, text, n) == 0) return start;
    p = static_cast<const char*>(hit) + 1;
  }
  return nullptr;
}

// Whether the n bytes at a and b are equal. Inline and call-free, so that the
// vector loops below keep their registers.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

#if defined(__x86_64__)
// The vector filter: for each block of start positions, test the text's bytes at
// the three offsets in `at` for all of them at once, and compare the whole text only
// where all agree. It examines the starts whose whole text lies inside the data, a
// block at a time, and sets *next to the first start it did not examine. One version
// per vector width; the two differ only in their intrinsics. They read only the
// calling scanner's own buffer, so the thread sanitizer, which would check every
// vector load, is not applied to them.
#define SWARM_SCAN_LOOP __attribute__((no_sanitize("thread")))

SWARM_SCAN_LOOP __attribute__((target("avx2"))) const char* findByFilterAvx2(
    const char* data, size_t size, const char* text, size_t n, const size_t at[3], size_t* next) {
  constexpr size_t kWidth = 32;
  const __m256i c0 = _mm256_set1_epi8(text[at[0]]);
  const __m256i c1 = _mm256_set1_epi8(text[at[1]]);
  const __m256i c2 = _mm256_set1_epi8(text[at[2]]);
  size_t k = 0;
  for (; k + kWidth + n - 1 <= size; k += kWidth) {
    const char* p = data + k;
    const __m256i m0 =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[0])), c0);
    const __m256i m1 =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[1])), c1);
    const __m256i m2 =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at[2])), c2);
    uint32_t mask =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(m0, m1), m2)));
    for (; mask != 0; mask &= mask - 1) {
      const char* start = p + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytes(start, text, n)) return start;
    }
  }
  *next = k;
  return nullptr;
}

SWARM_SCAN_LOOP const char* findByFilterSse2(const char* data, size_t size, const char* text,
                                             size_t n, const size_t at[3], size_t* next) {
  constexpr size_t kWidth = 16;
  const __m128i c0 = _mm_set1_epi8(text[at[0]]);
  const __m128i c1 = _mm_set1_epi8(text[at[1]]);
  const __m128i c2 = _mm_set1_epi8(text[at[2]]);
  size_t k = 0;
  for (; k + kWidth + n - 1 <= size; k += kWidth) {
    const char* p = data + k;
    const __m128i m0 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[0])), c0);
    const __m128i m1 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[1])), c1);
    const __m128i m2 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at[2])), c2);
    uint32_t mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(m0, m1), m2)));
    for (; mask != 0; mask &= mask - 1) {
      const char* start = p + static_cast<size_t>(__builtin_ctz(mask));
      if (sameBytes(start, text, n)) return start;
    }
  }
  *next = k;
  return nullptr;
}

// SWARM_SCAN_WITHOUT_AVX2 builds the layer with the SSE2 scan only, so that its tests
// cover that path on machines that have AVX2.
bool cpuHasAvx2() {
#if defined(SWARM_SCAN_WITHOUT_AVX2)
  return false;
#else
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#endif
}
#endif

}  // namespace

const char* TextScanner::find(const char* data, size_t size) const {
  const size_t n = text_.size();
  if (n == 0) return data;
  if (size < n) return nullptr;
  const char* const tp = text_.data();
  size_t done = 0;  // start positions below this have been examined
#if defined(__x86_64__)
  if (n >= 2) {
    const char* hit = cpuHasAvx2() ? findByFilterAvx2(data, size, tp, n, filterAt_, &done)
                                   : findByFilterSse2(data, size, tp, n, filterAt_, &done);
    if (hit != nullptr) return hit;
  }
#endif
  return findByOneByte(data + done, size - done, tp, n, rareIndex_);
}

bool TextScanner::containsText(const char* data, size_t size) const {
  if (impossible_) return false;
  return find(data, size) != nullptr;
}

ScanResult TextScanner::scanFile(const std::string& path) {
  ScanResult result;
  ScanFd fd(path);
  if (fd.get() < 0) {
    // A path the walk could reach but that is too long to open, or a file we could
    // not open for want of descriptors, names a file that exists and was not
    // searched: that is an error, not a file to skip.
    const int err = fd.error();
    result.outcome = err == ENAMETOOLONG || FileSystem::outOfDescriptors(err)
                         ? ScanOutcome::readError
                         : ScanOutcome::cannotOpen;
    result.error = err;
    return result;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.outcome = ScanOutcome::cannotOpen;
    return result;
  }
  if (impossible_) {
    result.outcome = ScanOutcome::notFound;
    return result;
  }
  if (text_.empty()) {
    result.outcome = ScanOutcome::found;
    return result;
  }
  // Each block is read to the same aligned place in the buffer (the kernel copies
  // faster to an aligned destination); the last (length - 1) bytes seen are carried
  // to just before it, so that a text across a block edge is found.
  constexpr size_t kAlign = 4096;
  const size_t keep = text_.size() - 1;
  const size_t lead = (keep + kAlign - 1) / kAlign * kAlign;
  const size_t chunk = blockSize_;
  if (buffer_.size() < kAlign + lead + chunk) buffer_.resize(kAlign + lead + chunk);
  const uintptr_t raw = reinterpret_cast<uintptr_t>(buffer_.data());
  char* const block = buffer_.data() + ((raw + kAlign - 1) / kAlign * kAlign - raw) + lead;
  size_t tail = 0;  // carried bytes just before `block`
  // A file known to hold `size` bytes is done once they are read, without the read
  // that would report its end. Files whose size says nothing (0, as in /proc) are
  // read to the end.
  const off_t size = st.st_size;
  off_t total = 0;
  for (;;) {
    if (size > 0 && total >= size) break;
    ssize_t n = readSome(fd.get(), block, chunk);
    if (n < 0) {
      result.outcome = ScanOutcome::readError;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    total += n;
    const char* const from = block - tail;
    const size_t len = tail + static_cast<size_t>(n);
    if (find(from, len) != nullptr) {
      result.outcome = ScanOutcome::found;
      return result;
    }
    tail = len < keep ? len : keep;
    std::memmove(block - tail, from + len - tail, tail);
  }
  result.outcome = ScanOutcome::notFound;
  return result;
}

}  // namespace FileSystem
