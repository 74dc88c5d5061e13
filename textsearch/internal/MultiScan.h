#pragma once

#include "textsearch/MultiSearch.h"

namespace FileSystem {

// One scanner's scan state for a MultiSearch: its scratch and stream.
class MultiScan {
 public:
  explicit MultiScan(const MultiSearch& search) : scratch_(search) {}

 private:
  MultiSearch::Scratch scratch_;
};

}  // namespace FileSystem
