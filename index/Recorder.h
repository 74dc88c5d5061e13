#pragma once

// The searchers' recorder (IFileRecorder): each searcher's session takes a file's stamp
// before its first read and again after its last, builds the file's trigram filter as
// its bytes pass, and records the file only when it was read whole, unchanged, and old
// enough to be trusted (the rule at the head of Index.cpp); it hands what it recorded
// to the store's writers in batches and when it goes. Owned by the index (IndexState),
// which outlives it and its sessions; session() may be called from any thread, and a
// session is used by one thread at a time.

#include <memory>

#include "interfaces/IFileRecorder.h"

namespace swarmindex {

struct IndexState;

class Recorder final : public IFileRecorder {
 public:
  explicit Recorder(IndexState& s) : s_(s) {}
  std::unique_ptr<IFileRecorder::Session> session() override;

 private:
  IndexState& s_;
};

}  // namespace swarmindex
