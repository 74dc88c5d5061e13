#include "executive/Results.h"

#include <algorithm>
#include <utility>

#include "filesystem/Error.h"

namespace Results {

std::string Entry::line() const {
  if (!isError) return text;
  return FileSystem::Error{text, path, hasPath}.message();
}

Inbox::Inbox() = default;

void Inbox::onMatchCount(std::uint64_t n, std::function<void()> reached) {
  // Neither field is guarded by lock_, so both must be set before other threads start saving.
  limit_ = n;
  reached_ = std::move(reached);
}

void Inbox::Matches::save(std::string& path) {
  Entry e;
  e.text = path;
  owner_.put(std::move(e));
}

void Inbox::Errors::save(std::string& entry) {
  Entry e;
  e.kind = Report::Kind::searcherFailed;
  e.isError = true;
  e.text = entry;
  owner_.put(std::move(e));
}

void Inbox::put(const Report::Entry& r) {
  Entry e;
  e.kind = r.kind;
  e.isError = r.isError();
  e.position = r.position;
  if (r.kind == Report::Kind::match) {
    e.text = r.path;
    // A copy: the report's span lives only as long as the call.
    e.texts.assign(r.texts.begin(), r.texts.end());
  } else if (r.hasPath()) {
    e.text = r.text;
    e.path = r.path;
    e.hasPath = !r.path.empty();
  } else {
    // An entry without a path keeps its whole line: "the walk stopped: ...".
    e.text = Report::line(r);
  }
  put(std::move(e));
}

void Inbox::put(Entry&& e) {
  const bool match = !e.isError;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Numbering and storing under one lock keeps saved_ sorted by seq.
    e.seq = nextSeq_++;
    saved_.push_back(std::move(e));
  }
  if (!match) return;
  // fetch_add gives every match its own number, so only one thread can see n equal the limit. The
  // callback runs after the lock is released and may therefore use the inbox itself.
  const std::uint64_t n = matchCount_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (limit_ != 0 && n == limit_ && reached_) reached_();
}

std::vector<Entry> Inbox::take() {
  std::vector<Entry> out;
  std::lock_guard<std::mutex> guard(lock_);
  out.swap(saved_);
  return out;
}

namespace {

// The heap's order: the smallest (position, seq) on top.
bool later(const Entry& a, const Entry& b) {
  // The standard heap functions keep the greatest element on top, so the comparison is reversed to
  // put the smallest there; at equal positions the entry saved first wins.
  return a.position != b.position ? a.position > b.position : a.seq > b.seq;
}

}  // namespace

Order::Order(bool walkOrder, std::uint64_t maxMatches)
    : walkOrder_(walkOrder), maxMatches_(maxMatches) {}

void Order::add(std::vector<Entry>&& batch) {
  // Walk order cannot take this short cut, as the batch comes in the order saved and not as a
  // heap.
  if (held_.empty() && !walkOrder_) {
    held_.swap(batch);  // the batch's own storage: no second copy of a large one
    return;
  }
  for (Entry& e : batch) {
    held_.push_back(std::move(e));
    if (walkOrder_) std::push_heap(held_.begin(), held_.end(), later);
  }
}

void Order::release(Entry&& e, std::vector<Entry>& out) {
  // Errors do not count towards the limit but stop with it: with a limit of 2, the sequence match,
  // error, match, error lets out the first three.
  if (limitReached()) return;
  if (!e.isError) ++released_;
  out.push_back(std::move(e));
}

std::vector<Entry> Order::ready(std::uint64_t settledBelow) {
  std::vector<Entry> out;
  if (!walkOrder_) {
    if (maxMatches_ == 0) {
      // Everything goes, with its storage.
      out.swap(held_);
      return out;
    }
    for (Entry& e : held_) release(std::move(e), out);
    held_ = {};
    return out;
  }
  // kNoPosition entries wait for the end, where settledBelow is kNoPosition too.
  while (!held_.empty() && (held_.front().position < settledBelow || settledBelow == kNoPosition)) {
    std::pop_heap(held_.begin(), held_.end(), later);
    release(std::move(held_.back()), out);
    held_.pop_back();
  }
  return out;
}

}  // namespace Results
