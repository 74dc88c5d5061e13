// Differential fuzzing of the block-wise text search against a line-by-line
// reference. Input layout: one byte for the block size, one for the text length and
// the case mode (length: the byte mod 24; ignoring ASCII case when the byte / 24 is
// odd), one for the range size, one for the order of the ranges, the text, then the
// file's content. The content is written to a scratch file and scanned from disk with
// that block size, from start to end and split into ranges that one scanner scans one
// after the other in an order drawn from the fourth byte (so a finding reproduces);
// it is also searched in memory. All must agree with the reference: the text holds a
// newline -> never found; empty text -> found; otherwise found when some line (split
// at '\n') contains it. Each vector loop the CPU runs is also checked on its own, as
// a plain find of the text in the content. Ignoring case, the reference and the plain
// find compare after lowering A-Z alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/ScratchInput.h"
#include "textsearch/RangeSplit.h"
#include "textsearch/TextScanner.h"
#include "textsearch/internal/BlockSearchLoops.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::Scratch::make("blocksearch-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 4;
  if (size < kHeader) return 0;
  // Block sizes 0 to 39 (0 is taken as 1) reach every edge case of the carried
  // tail; larger ones, in steps of 256 bytes up to 4 KiB, the ordinary path.
  const size_t blockSize = data[0] < 240 ? data[0] % 40 : (data[0] - 239u) * 256u;
  size_t textLength = data[1] % 24;
  const bool ignoreCase = (data[1] / 24) % 2 == 1;
  // Ranges of 1 to 64 bytes: from shorter than the text to many blocks long.
  const off_t rangeSize = 1 + data[2] % 64;
  const unsigned orderSeed = data[3];
  if (textLength > size - kHeader) textLength = size - kHeader;
  const char* p = reinterpret_cast<const char*>(data) + kHeader;
  const std::string text(p, textLength);
  const std::string_view content(p + textLength, size - kHeader - textLength);

  namespace internal = FileSystem::internal;
  const bool expected =
      ignoreCase ? fuzzinput::referenceFinds(fuzzinput::lowered(text), fuzzinput::lowered(content))
                 : fuzzinput::referenceFinds(text, content);
  FileSystem::TextScanner scanner(
      text, ignoreCase ? FileSystem::CaseMode::ignoreAscii : FileSystem::CaseMode::exact,
      blockSize);
  fuzzinput::require(scanner.containsText(content.data(), content.size()) == expected,
                     "containsText vs the line-by-line reference");
  if (ignoreCase) {
    const std::string folded = fuzzinput::lowered(text);
    const size_t first = fuzzinput::lowered(content).find(folded);
    for (internal::FilterLoop loop : {internal::sse2FoldedLoop(), internal::avx2FoldedLoop()}) {
      if (loop == nullptr) continue;
      const char* hit =
          internal::findFoldedText(content.data(), content.size(), folded,
                                   internal::chooseFilterPositionsIgnoringCase(folded), loop);
      fuzzinput::require(hit == nullptr ? first == std::string_view::npos
                                        : static_cast<size_t>(hit - content.data()) == first,
                         "a folded vector loop vs a plain find of the lowered text");
    }
  } else {
    const size_t first = content.find(text);
    for (internal::FilterLoop loop : {internal::sse2Loop(), internal::avx2Loop()}) {
      if (loop == nullptr) continue;
      const char* hit = internal::findText(content.data(), content.size(), text,
                                           internal::chooseFilterPositions(text), loop);
      fuzzinput::require(hit == nullptr ? first == std::string_view::npos
                                        : static_cast<size_t>(hit - content.data()) == first,
                         "a vector loop vs a plain find");
    }
  }
  fuzzinput::Scratch::write(content);
  FileSystem::ScanResult r = scanner.scanFile(fuzzinput::Scratch::get().file);
  fuzzinput::require(
      r.outcome == FileSystem::ScanOutcome::found || r.outcome == FileSystem::ScanOutcome::notFound,
      "a readable regular file must be scanned to an answer");
  fuzzinput::require((r.outcome == FileSystem::ScanOutcome::found) == expected,
                     "scanFile vs the line-by-line reference");
  // The scanner reuses its buffer: a second file with the same scanner agrees too.
  FileSystem::ScanResult again = scanner.scanFile(fuzzinput::Scratch::get().file);
  fuzzinput::require(again.outcome == r.outcome, "a second scan with the same scanner agrees");

  FileSystem::OpenedFile file = scanner.open(fuzzinput::Scratch::get().file);
  if (!file.needsReading()) {
    fuzzinput::require((file.settled.outcome == FileSystem::ScanOutcome::found) == expected,
                       "open's settled outcome vs the line-by-line reference");
    return 0;
  }
  if (file.size == 0) return 0;  // nothing to split
  FileSystem::RangeSplit split(file.fd.get(), file.size, rangeSize);
  std::vector<size_t> order(split.count());
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(orderSeed));
  // One scanner for every range, as one thread scans the ranges it takes.
  for (size_t i : order) split.scan(i, scanner);
  FileSystem::ScanResult ranged = split.outcome();
  fuzzinput::require(ranged.outcome == FileSystem::ScanOutcome::found ||
                         ranged.outcome == FileSystem::ScanOutcome::notFound,
                     "a readable regular file split into ranges must be scanned to an answer");
  fuzzinput::require((ranged.outcome == FileSystem::ScanOutcome::found) == expected,
                     "the ranges vs the line-by-line reference");
  return 0;
}
