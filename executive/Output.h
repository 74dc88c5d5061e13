#pragma once

// The search program's writer of standard output: a stream buffer over a file
// descriptor that writes with write(2) and keeps the error number of a failed write,
// so that a reader that went away (EPIPE: `search ... | head -1`) can be told from a
// device that fails (ENOSPC, EIO). Installed under std::cout, so that everything the
// program prints goes through it. Once a write failed, or after discard(), nothing
// more is written.
//
// Used by one thread (the program's main thread); not thread-safe.

#include <cstddef>
#include <streambuf>
#include <vector>

namespace Output {

// Writes all `size` bytes of `data` to `fd` with write(2), again after EINTR; 0, or
// the error number of the write that failed. Allocates nothing.
int writeAll(int fd, const char* data, size_t size);

class FdBuffer : public std::streambuf {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  // Writes to `fd`, which it borrows, holding up to `capacity` bytes between writes.
  explicit FdBuffer(int fd, size_t capacity = kCapacity);
  ~FdBuffer() override;
  FdBuffer(const FdBuffer&) = delete;
  FdBuffer& operator=(const FdBuffer&) = delete;

  // The error number of the first failed write; 0 while none failed.
  int error() const { return error_; }
  // Whether a write failed because nobody reads the pipe any more.
  bool readerGone() const;
  // Whether the descriptor is a pipe whose reader has gone, asked of the system
  // without writing (poll); false for anything but a pipe.
  bool readerGoneNow();
  // Drops what is held and writes nothing more.
  void discard();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Writes the bytes held; false once a write failed.
  bool drain();

  int fd_;
  std::vector<char> buffer_;
  int error_ = 0;
  bool discarded_ = false;
  int isPipe_ = -1;  // -1 until asked
};

}  // namespace Output
