#include "seeker/RangeJob.h"

#include <exception>
#include <new>

namespace seeker {

void RangeJob::run(size_t piece, IJobs::Context* runner) noexcept {
  try {
    auto* lent = dynamic_cast<ScannerContext*>(runner);
    if (lent != nullptr && lent->scanner.text() == text_ && lent->scanner.caseMode() == mode_) {
      split_.scan(piece + 1, lent->scanner);
      return;
    }
    // A runner with no scanner for this text: one for this piece alone (a range is
    // large, so its buffer costs little beside the reading).
    FileSystem::TextScanner own(text_, mode_);
    own.setStop(stop_);
    own.setByteCount(bytes_);
    split_.scan(piece + 1, own);
  } catch (const std::bad_alloc&) {
    outOfMemory_.store(true, std::memory_order_relaxed);
  } catch (const std::exception& e) { fail(e.what()); } catch (...) {
    fail("unknown error");
  }
}

}  // namespace seeker
