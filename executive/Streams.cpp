/*
 * Swaps a descriptor's buffer in under std::cout and back out, and turns the stream's state after
 * a flush into an outcome and an exit status.
 */
#include "executive/Streams.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "filesystem/Error.h"
#include "utility/Utility.h"

namespace Streams {

int statusOf(Written written) { return written == Written::failed ? 1 : 0; }

void tellOutOfMemory() {
  const char* const parts[] = {"search: the search stopped: ", std::strerror(ENOMEM), "\n"};
  for (const char* part : parts)
    if (Output::writeAll(STDERR_FILENO, part, std::strlen(part)) != 0) return;
}

// buffer_ is declared before old_, so it is built before std::cout gets its address.
Stdout::Stdout(int fd) : buffer_(fd), old_(std::cout.rdbuf(&buffer_)) {}

Stdout::~Stdout() {
  // Must come before the swap, while std::cout still flushes into buffer_.
  std::cout.flush();
  std::cout.rdbuf(old_);
}

Written Stdout::flush() {
  std::cout.flush();
  if (std::cout.good()) return Written::ok;
  // Asked before the failure branch, so a gone reader prints nothing and leads to status 0.
  if (buffer_.readerGone()) return Written::readerGone;
  if (!toldFailure_) {
    std::string line("search: cannot write the report to standard output");
    if (buffer_.error() != 0) line.append(": ").append(FileSystem::errorText(buffer_.error()));
    MyUtil::showErr(line, true);
  }
  toldFailure_ = true;
  return Written::failed;
}

}  // namespace Streams
