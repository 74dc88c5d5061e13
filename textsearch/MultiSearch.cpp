#include "textsearch/MultiSearch.h"

namespace FileSystem {

std::shared_ptr<const MultiSearch> MultiSearch::compile(const TextQuery&, std::string& why) {
  why = "several texts and expressions are not built yet";
  return nullptr;
}

MultiSearch::~MultiSearch() = default;
MultiSearch::Scratch::Scratch(const MultiSearch&) {}
MultiSearch::Scratch::~Scratch() = default;

}  // namespace FileSystem
