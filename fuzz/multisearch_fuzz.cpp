// Differential fuzzing of the search for several texts or expressions: the texts a file
// holds must not depend on how the file is read. Input layout: one byte of flags (bits 0-1:
// the number of texts less one; bit 2: the texts are regular expressions; bit 3: ignore
// ASCII case), one for the range size, one for the order of the ranges, then each text as a
// length byte (mod 16) and that many bytes, then the file's content. Inputs whose texts do
// not compile are skipped. The content is written to a scratch file and scanned whole with
// block sizes 1, 7 and the default, and split into ranges of 1 to 64 bytes scanned one
// after the other in an order drawn from the third byte (so a finding reproduces): every
// scan must find the same texts. For fixed texts they must also be those a line-by-line
// reference finds (a text holding a newline never matches, the empty one always does).
// With every text required, the file matches exactly when every text was found, and then
// with the same texts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/ScratchInput.h"
#include "textsearch/MultiSearch.h"
#include "textsearch/RangeSplit.h"
#include "textsearch/TextScanner.h"

namespace {

using Texts = std::vector<std::uint32_t>;

Texts scanWhole(const std::shared_ptr<const FileSystem::MultiSearch>& search, size_t blockSize,
                FileSystem::ScanOutcome& outcome) {
  FileSystem::TextScanner scanner(search, blockSize);
  outcome = scanner.scanFile(fuzzinput::Scratch::get().file).outcome;
  fuzzinput::require(
      outcome == FileSystem::ScanOutcome::found || outcome == FileSystem::ScanOutcome::notFound,
      "a readable regular file must be scanned to an answer");
  return scanner.foundTexts();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::Scratch::make("multisearch-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 3;
  if (size < kHeader) return 0;
  const size_t count = 1 + (data[0] & 3u);
  const bool regex = (data[0] & 4u) != 0;
  const bool ignoreCase = (data[0] & 8u) != 0;
  const off_t rangeSize = 1 + data[1] % 64;
  const unsigned orderSeed = data[2];
  const char* p = reinterpret_cast<const char*>(data) + kHeader;
  const char* end = reinterpret_cast<const char*>(data) + size;
  FileSystem::TextQuery query;
  query.regex = regex;
  query.mode = ignoreCase ? FileSystem::CaseMode::ignoreAscii : FileSystem::CaseMode::exact;
  query.wantTexts = true;
  for (size_t i = 0; i < count; ++i) {
    if (p == end) return 0;
    const size_t wanted = static_cast<unsigned char>(*p++) % 16u;
    const size_t length = std::min(wanted, static_cast<size_t>(end - p));
    query.texts.emplace_back(p, length);
    p += length;
  }
  const std::string_view content(p, static_cast<size_t>(end - p));

  std::string why;
  const std::shared_ptr<const FileSystem::MultiSearch> search =
      FileSystem::MultiSearch::compile(query, why);
  if (search == nullptr) return 0;

  fuzzinput::Scratch::write(content);
  FileSystem::ScanOutcome outcome;
  const Texts found = scanWhole(search, FileSystem::TextScanner::kDefaultBlockSize, outcome);
  fuzzinput::require(outcome == (found.empty() ? FileSystem::ScanOutcome::notFound
                                               : FileSystem::ScanOutcome::found),
                     "a file matches any of its texts exactly when it holds one");
  for (size_t blockSize : {size_t{1}, size_t{7}}) {
    FileSystem::ScanOutcome o;
    fuzzinput::require(scanWhole(search, blockSize, o) == found,
                       "the texts found at a small block size");
  }
  if (!regex) {
    Texts expected;
    for (std::uint32_t i = 0; i < query.texts.size(); ++i) {
      const bool holds = ignoreCase ? fuzzinput::referenceFinds(fuzzinput::lowered(query.texts[i]),
                                                                fuzzinput::lowered(content))
                                    : fuzzinput::referenceFinds(query.texts[i], content);
      if (holds) expected.push_back(i);
    }
    fuzzinput::require(found == expected, "the texts found vs the line-by-line reference");
  }

  // Every text required: the file matches exactly when each one was found.
  FileSystem::TextQuery every = query;
  every.allTexts = true;
  const std::shared_ptr<const FileSystem::MultiSearch> all =
      FileSystem::MultiSearch::compile(every, why);
  fuzzinput::require(all != nullptr, "a query that compiled compiles with every text required");
  FileSystem::ScanOutcome allOutcome;
  const Texts allFound = scanWhole(all, 7, allOutcome);
  fuzzinput::require(
      (allOutcome == FileSystem::ScanOutcome::found) == (found.size() == query.texts.size()),
      "with every text required, a file matches when it holds each");
  // A scan that cannot match any more (a text that never matches) may stop early.
  fuzzinput::require(allOutcome != FileSystem::ScanOutcome::found || allFound == found,
                     "the texts found with every text required");

  if (content.empty()) return 0;  // nothing to split
  const int fd = ::open(fuzzinput::Scratch::get().file.c_str(), O_RDONLY | O_CLOEXEC);
  fuzzinput::require(fd >= 0, "scratch file cannot be opened");
  FileSystem::RangeSplit split(fd, static_cast<off_t>(content.size()), rangeSize);
  std::vector<size_t> order(split.count());
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(orderSeed));
  // One scanner for every range, as one thread scans the ranges it takes.
  FileSystem::TextScanner scanner(search, 7);
  for (size_t i : order) split.scan(i, scanner);
  const Texts ranged = split.foundTexts();
  ::close(fd);
  fuzzinput::require(ranged == found, "the texts the ranges found together vs the whole scan");
  return 0;
}
