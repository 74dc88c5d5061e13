#pragma once

// What a search found, on its way from the searching threads to the search program's
// main thread, the only one that writes it out.
//
// Inbox: the two sinks the pipeline saves into (matches() for the files that hold the
// text, errors() for the error entries, which it takes with their parts apart and
// their walk positions) and the main thread's take() of everything saved so far. Any
// number of threads save at once; one thread takes.
//
// Order: the main thread's own state that decides which entries may go out and in
// which order: in the order saved, or in walk order once every earlier walk position
// is settled; at most a given number of matches, with the entries before the last of
// them. Used by one thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/IReport.h"
#include "interfaces/ISave.h"

namespace Results {

constexpr std::uint64_t kNoPosition = Report::kNoPosition;

// One match or one error entry.
struct Entry {
  Report::Kind kind = Report::Kind::match;
  bool isError = false;
  std::uint64_t position = kNoPosition;  // walk position; kNoPosition when none
  std::uint64_t seq = 0;                 // order of saving, across matches and errors
  std::string text;                      // a match's path; an error's system text (or, with
                                         // no path, its whole line)
  std::string path;                      // an error's path, when hasPath
  bool hasPath = false;
  // A match's texts, when the search asks which ones each file holds: their indexes,
  // increasing (see Report::Entry::texts); empty otherwise.
  std::vector<std::uint32_t> texts;

  // The error's entry as a report shows it, "<text>: <path>"; a match's path.
  std::string line() const;
};

class Inbox {
 public:
  Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  ISave& matches() { return matches_; }
  ISave& errors() { return errors_; }

  // Calls `reached` once, on the saving thread, when the `n`-th match is saved (for a
  // limit on matches in the order saved). Before the search starts.
  void onMatchCount(std::uint64_t n, std::function<void()> reached);
  // Moves out everything saved since the last take, in the order saved.
  std::vector<Entry> take();
  // The matches saved so far, read without the lock: for progress displays.
  std::uint64_t matchCount() const { return matchCount_.load(std::memory_order_relaxed); }

 private:
  // The two sinks: each takes entries with their parts apart and their positions;
  // a plain string saved is a match's path, or an error's whole line.
  class Matches final : public ISave {
   public:
    explicit Matches(Inbox& owner) : owner_(owner) {}
    void save(std::string& path) override;
    void report(const Report::Entry& entry) override { owner_.put(entry); }

   private:
    Inbox& owner_;
  };
  class Errors final : public ISave {
   public:
    explicit Errors(Inbox& owner) : owner_(owner) {}
    void save(std::string& entry) override;
    void report(const Report::Entry& entry) override { owner_.put(entry); }

   private:
    Inbox& owner_;
  };

  void put(const Report::Entry& e);
  void put(Entry&& e);

  Matches matches_{*this};
  Errors errors_{*this};
  std::mutex lock_;
  std::vector<Entry> saved_;   // under lock_
  std::uint64_t nextSeq_ = 0;  // under lock_
  std::atomic<std::uint64_t> matchCount_{0};
  std::uint64_t limit_ = 0;  // 0: none
  std::function<void()> reached_;
};

class Order {
 public:
  // `walkOrder`: release in walk order (see ready); `maxMatches`: the most matches
  // that go out, 0 for no limit.
  Order(bool walkOrder, std::uint64_t maxMatches);

  // Takes a batch from Inbox::take.
  void add(std::vector<Entry>&& batch);
  // The entries that may go out now, in their order: in the order saved; or, in walk
  // order, those below `settledBelow` (no entry below it can come any more), by
  // position and then order saved. Nothing once the limit went out.
  std::vector<Entry> ready(std::uint64_t settledBelow);
  // At the end of the search: everything still held, in its order, within the limit.
  std::vector<Entry> rest() { return ready(kNoPosition); }
  // Whether the limit's last match went out.
  bool limitReached() const { return maxMatches_ != 0 && released_ >= maxMatches_; }

 private:
  const bool walkOrder_;
  const std::uint64_t maxMatches_;
  std::uint64_t released_ = 0;  // matches that went out
  std::vector<Entry> held_;     // a min-heap by (position, seq) in walk order; else FIFO
  // Releases `e` into `out` unless the limit went out already.
  void release(Entry&& e, std::vector<Entry>& out);
};

}  // namespace Results
