#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "interfaces/Export.h"

// Something that learns what the searchers read: for each file a searcher reads from
// its start to its end, the bytes read, so that a later search may know the file
// without reading it (see IFileFilter).
//
// Each searcher thread makes one Session with session() and uses it alone, one file
// at a time: start() right after the file is opened and before any byte is read;
// when it answers true, every byte of the file in order through add(), then
// finish(). session() may be called from any number of threads at once.
class SWARM_EXPORT IFileRecorder {
 public:
  class Session {
   public:
    virtual ~Session() = default;
    // Whether the file open at `fd`, at `path` as the walk built it, is to be
    // recorded. Does not throw.
    virtual bool start(const std::string& path, int fd) = 0;
    // The next `size` bytes of the file.
    virtual void add(const char* data, size_t size) = 0;
    // The end of the file started last: `whole` when every byte up to its end went
    // through add(), false when the read stopped or failed (nothing is recorded).
    // `fd` is still open. Does not throw.
    virtual void finish(int fd, bool whole) = 0;
  };

  // A new session for one searcher thread. What it records may be held until it is
  // destroyed.
  virtual std::unique_ptr<Session> session() = 0;

 protected:
  ~IFileRecorder() = default;
};
