/*
 * Collects stream output in a fixed buffer and passes it to a descriptor with write(2), keeping
 * the first error number. A full buffer, a flush and the destructor all go through drain(); a
 * block too large for the room left drains first and is then written directly. Both error_ and
 * discarded_ are final: once one is set, nothing reaches writeAll() again.
 */
#include "executive/Output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Output {

// At least one byte, because overflow() stores its character in the buffer right after draining
// it.
FdBuffer::FdBuffer(int fd, size_t capacity) : fd_(fd), buffer_(capacity < 1 ? 1 : capacity) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdBuffer::~FdBuffer() { drain(); }

bool FdBuffer::readerGone() const { return error_ == EPIPE; }

bool FdBuffer::readerGoneNow() {
  if (readerGone()) return true;
  // The kind of descriptor is looked up once and kept; a failing fstat counts as "not a pipe".
  if (isPipe_ < 0) {
    struct stat st;
    isPipe_ = ::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode) ? 1 : 0;
  }
  if (isPipe_ == 0) return false;
  pollfd p{fd_, POLLOUT, 0};
  // A pipe with no reader left polls as an error.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

void FdBuffer::discard() {
  discarded_ = true;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only a part, so the loop goes on from the first byte not yet written.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

bool FdBuffer::drain() {
  // The count must be read before setp moves the put pointer back. The bytes themselves stay in
  // buffer_ for the write; if that fails they are not kept for another try.
  const size_t held = static_cast<size_t>(pptr() - pbase());
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (discarded_ || error_ != 0) return false;
  error_ = writeAll(fd_, buffer_.data(), held);
  return error_ == 0;
}

FdBuffer::int_type FdBuffer::overflow(int_type ch) {
  if (discarded_) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::not_eof(ch);
  }
  if (!drain()) return traits_type::eof();
  // Called with eof there is no character to store, only the buffer to empty; not_eof turns the
  // result into a success value.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize FdBuffer::xsputn(const char* s, std::streamsize n) {
  if (discarded_) return n;  // dropped, as everything after discard()
  if (error_ != 0) return 0;
  const size_t size = static_cast<size_t>(n);
  const size_t room = static_cast<size_t>(epptr() - pptr());
  if (size <= room) {
    std::memcpy(pptr(), s, size);
    pbump(static_cast<int>(size));
    return n;
  }
  // More than fits: what is held, then the rest straight from the caller.
  if (!drain()) return 0;
  error_ = writeAll(fd_, s, size);
  if (error_ != 0) return 0;
  return n;
}

// After discard() drain() returns false, yet a flush still succeeds unless a write had failed
// before, so the stream stays good.
int FdBuffer::sync() { return drain() || (discarded_ && error_ == 0) ? 0 : -1; }

}  // namespace Output
