#pragma once

// The search program's standard streams: its writer installed under std::cout, the
// flush that tells a failed write once, and the out-of-memory line on standard error.
//
// Used by the program's main thread alone; not thread-safe.

#include <unistd.h>

#include <streambuf>

#include "executive/Output.h"

namespace Streams {

// What happened to what was written to standard output so far.
enum class Written { ok, readerGone, failed };

// The exit status of a run that printed what `written` says, when nothing else
// failed: a reader that went away had what it wanted.
int statusOf(Written written);

// One line on standard error that says the search stopped for want of memory,
// written without allocating.
void tellOutOfMemory();

// Puts a writer of `fd` (standard output unless a test says otherwise) under
// std::cout for as long as it lives; flushed and taken away again by the destructor.
// One at a time.
class Stdout {
 public:
  explicit Stdout(int fd = STDOUT_FILENO);
  ~Stdout();
  Stdout(const Stdout&) = delete;
  Stdout& operator=(const Stdout&) = delete;

  // Flushes std::cout. A failure other than a reader that went away is told on
  // standard error, with the system's text of the failed write: the first time only.
  Written flush();
  Output::FdBuffer& buffer() { return buffer_; }

 private:
  Output::FdBuffer buffer_;
  std::streambuf* old_;
  bool toldFailure_ = false;
};

}  // namespace Streams
