#include "index/Recorder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/FileReads.h"
#include "index/IndexState.h"
#include "index/Record.h"
#include "index/Stamps.h"
#include "index/Trust.h"
#include "index/Writers.h"

namespace swarmindex {

namespace {

// The bytes of records a session gathers before it hands them to the index's batches.
constexpr size_t kSessionBatchBytes = 256 * 1024;

// One searcher's recording: the trigram filter of the file being read, built as its
// bytes pass (see FilterBuilder), and the file's stamp before the first read.
class RecordingSession final : public IFileRecorder::Session {
 public:
  explicit RecordingSession(IndexState& s) : s_(s) {}
  ~RecordingSession() override { flush(); }
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  bool start(const std::string& path, int fd) override {
    active_ = false;
    if (!s_.recording.load(std::memory_order_relaxed)) return false;
    if (path.compare(0, s_.prefix.size(), s_.prefix) != 0) return false;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash < s_.prefix.size() - 1 || slash + 1 == path.size())
      return false;
    if (s_.anyKnown.load(std::memory_order_acquire)) {
      const std::uint64_t h =
          pathHash(std::string_view(path).substr(s_.prefix.size(), slash + 1 - s_.prefix.size()),
                   std::string_view(path).substr(slash + 1));
      auto& shard = s_.knownShard(h);
      std::lock_guard<std::mutex> lock(shard.lock);
      if (shard.hashes.count(h) != 0) return false;
    }
    const std::int64_t now = s_.now();
    if (!takeStamp(fd, "", false, before_)) return false;
    if (!kindKnown_ || before_.dev != kindDev_) {
      kind_ = s_.kindFor(before_.dev, fd);
      kindDev_ = before_.dev;
      kindKnown_ = true;
    }
    if (neverTrusted(kind_)) return false;
    network_ = kind_ == FsKind::network;
    if (network_ && !takeStamp(fd, "", true, before_)) return false;
    if (!S_ISREG(before_.mode) || before_.size > kLargestFile) return false;
    const std::optional<std::int64_t> gap =
        gapFor(kind_, before_.mtimeNs, before_.ctimeNs, s_.settle);
    if (!gap || before_.mtimeNs > now - *gap || before_.ctimeNs > now - *gap) return false;
    // Its pages clean before the first read: a store through a mapping from now on
    // faults and moves the times, which the stamp after the last read shows. Between
    // the stamp above and this, a store to a clean page moved them too; one to a page
    // dirty already is written back here and read below.
    if (kind_ == FsKind::fine && FileSystem::posix::retryOnEintr([&] {
                                   return ::sync_file_range(fd, 0, 0,
                                                            SYNC_FILE_RANGE_WAIT_BEFORE |
                                                                SYNC_FILE_RANGE_WRITE |
                                                                SYNC_FILE_RANGE_WAIT_AFTER);
                                 }) != 0)
      return false;
    try {
      dirKey_.assign(path, s_.prefix.size(), slash + 1 - s_.prefix.size());
      name_.assign(path, slash + 1);
      builder_.start(before_.size);
    } catch (...) { return false; }
    total_ = 0;
    active_ = true;
    return true;
  }

  void add(const char* data, size_t size) override {
    if (!active_) return;
    total_ += size;
    builder_.add(data, size);
  }

  void finish(int fd, bool whole) override {
    if (!active_) return;
    active_ = false;
    Stamp after;
    if (!whole || total_ != before_.size || !takeStamp(fd, "", network_, after) ||
        !(after == before_))
      return;
    try {
      // A filter of up to the file's own size (at least 1 KiB); a file with more
      // trigrams (random bytes) is recorded without one: it is always searched, and not
      // read again only to learn that.
      std::optional<TrigramFilter> filter =
          builder_.finish(std::max<size_t>(1024, static_cast<size_t>(before_.size)));
      EncodedFile f = encodeFile(
          FileRecord{name_, before_, filter ? std::move(*filter) : TrigramFilter{}}, s_.rootDevice);
      batchBytes_ += dirKey_.size() + f.name.size() + f.bytes.size();
      batch_.emplace_back(dirKey_, std::move(f));
      if (batchBytes_ >= std::min(kSessionBatchBytes, s_.batchBytes())) flush();
    } catch (...) {
      // No memory for the record: the file is simply not known next time.
    }
  }

 private:
  IndexState& s_;
  FilterBuilder builder_;
  Stamp before_;
  bool network_ = false;
  bool active_ = false;
  std::uint64_t total_ = 0;  // bytes added
  std::string dirKey_, name_;
  FsKind kind_ = FsKind::coarse;  // of the device kindDev_, once kindKnown_
  std::uint64_t kindDev_ = 0;
  bool kindKnown_ = false;
  // Files recorded by this session and not yet handed to the index's batch: taken
  // over past kSessionBatchBytes and when the session goes.
  std::vector<std::pair<std::string, EncodedFile>> batch_;
  size_t batchBytes_ = 0;

  void flush() noexcept {
    if (batch_.empty()) return;
    try {
      addRecords(s_, batch_);
    } catch (...) {
      batch_.clear();  // no memory: these files are not known next time
    }
    batchBytes_ = 0;
  }
};

}  // namespace

std::unique_ptr<IFileRecorder::Session> Recorder::session() {
  return std::make_unique<RecordingSession>(s_);
}

}  // namespace swarmindex
