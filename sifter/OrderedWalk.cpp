#include "sifter/OrderedWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "filesystem/Descriptors.h"
#include "filesystem/FileSystem.h"
#include "interfaces/ISavePositioned.h"
#include "sifter/internal/Walk.h"

// How the walk runs. The committing thread (the one that called orderedWalk) goes
// through the tree in walk order and, for each directory, takes its listing (the
// full paths of its matches in pattern order, its subdirectories, an errno worth an
// entry) and commits it: the matches to the sink, then the entry. A directory it
// reaches that nobody has listed yet it lists itself; one that a helper is listing
// it waits for, listing other directories meanwhile when it may.
//
// Listing a directory discovers its subdirectories: each becomes a node, and, when
// helpers may take part, a job on the job list of the thread that listed the parent.
// A list is a stack whose top is its earliest directory in pre-order; a thread takes
// from its own list first and otherwise from the list whose top comes first in
// pre-order, compared by a key that orders nodes as the pre-order does. Jobs the
// committer claimed directly stay on their list until somebody pops them.
//
// Nodes are reference counted: the walk holds one reference until it is done with a
// node, a job list entry another. A node's descriptor stays open, within a budget
// taken from the descriptor limit, until each of its subdirectories has been opened
// relative to it; past the budget, subdirectories are opened by their whole path.

namespace finder {

namespace {

enum : int { kPending = 0, kClaimed = 1, kListed = 2 };

}  // namespace

struct Node {
  std::string path;  // ends in "/"
  std::string key;   // the position in pre-order (only when helpers take part)
  Node* parent = nullptr;
  std::atomic<int> refs{1};
  std::atomic<int> state{kPending};
  std::atomic<size_t> unopened{0};  // subdirectories not yet opened
  // Written by the lister before the node is published as listed, read by the
  // committer after that.
  bool ahead = false;     // listed ahead of the walk: counted in the window until reached
  int error = 0;          // errno of a failure worth an error entry
  size_t matchBytes = 0;  // the lengths of `matches`, added up
  std::vector<std::string> matches;
  std::vector<Node*> children;
  // Kept open for the subdirectories; reset by whoever opens the last of them.
  FileSystem::DirectoryStream dir;
};

namespace {

void release(Node* n) {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n;
}

// Appends `index` so that keys compared byte by byte order nodes as the pre-order
// does: a prefix-free encoding that keeps the order of the numbers.
void appendIndex(std::string& key, size_t index) {
  if (index < 0x80) {
    key.push_back(static_cast<char>(index));
  } else if (index < 0x4000) {
    key.push_back(static_cast<char>(0x80 | (index >> 8)));
    key.push_back(static_cast<char>(index & 0xff));
  } else {
    key.push_back(static_cast<char>(0xc0));
    for (int shift = 56; shift >= 0; shift -= 8)
      key.push_back(static_cast<char>((index >> shift) & 0xff));
  }
}

// Whether a failure to open or list a directory is worth an error entry. A directory
// that is gone, is no directory (or a link now), or may not be read is skipped
// silently; so is a path too long to open, as a start path that long always was.
bool worthAnEntry(int err) {
  switch (err) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
      return false;
    default:
      return true;
  }
}

std::string errorText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

std::atomic<uint64_t> lastWalkId{0};

}  // namespace

Walk::Walk(const WalkSettings& settings, ReadAhead::Client* client, bool shared)
    : s_(settings), client_(client), shared_(shared), id_(lastWalkId.fetch_add(1) + 1) {
  heldBudget_ =
      static_cast<long>(std::min<uint64_t>(FileSystem::DescriptorGate::softLimit() / 4, 4096));
}

bool Walk::claim(Node* n) {
  int expected = kPending;
  return n->state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
}

bool Walk::helpOnce() {
  if (queued_.load(std::memory_order_relaxed) <= 0) return false;
  return listAhead(slotOfThisThread());
}

unsigned Walk::slotOfThisThread() {
  thread_local uint64_t walk = 0;
  thread_local unsigned slot = 0;
  if (walk != id_) {
    unsigned n = slotsUsed_.fetch_add(1, std::memory_order_relaxed);
    slot = n < kSlots ? n : 1 + (n - 1) % (kSlots - 1);
    walk = id_;
  }
  return slot;
}

// With list.mtx held: the top job that nobody has claimed yet, claimed.
Node* Walk::popLive(JobList& list) {
  while (!list.stack.empty()) {
    Node* n = list.stack.back();
    list.stack.pop_back();
    list.size.store(list.stack.size(), std::memory_order_relaxed);
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (claim(n)) return n;  // the entry's reference passes to the caller
    release(n);
  }
  return nullptr;
}

Node* Walk::takeJob(unsigned slot) {
  if (lists_[slot].size.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<std::mutex> lock(lists_[slot].mtx);
    if (Node* n = popLive(lists_[slot])) return n;
  }
  thread_local std::string bestKey;
  const unsigned used = std::min(slotsUsed_.load(std::memory_order_relaxed), kSlots);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int best = -1;
    for (unsigned i = 0; i < used; ++i) {
      JobList& list = lists_[i];
      if (i == slot || list.size.load(std::memory_order_relaxed) == 0) continue;
      std::lock_guard<std::mutex> lock(list.mtx);
      while (!list.stack.empty() &&
             list.stack.back()->state.load(std::memory_order_acquire) != kPending) {
        Node* stale = list.stack.back();
        list.stack.pop_back();
        list.size.store(list.stack.size(), std::memory_order_relaxed);
        queued_.fetch_sub(1, std::memory_order_relaxed);
        release(stale);
      }
      if (list.stack.empty()) continue;
      const std::string& key = list.stack.back()->key;
      if (best < 0 || key < bestKey) {
        bestKey.assign(key);
        best = static_cast<int>(i);
      }
    }
    if (best < 0) return nullptr;
    std::lock_guard<std::mutex> lock(lists_[best].mtx);
    if (Node* n = popLive(lists_[best])) return n;
  }
  return nullptr;
}

bool Walk::listAhead(unsigned slot) {
  if (aheadBytes_.load(std::memory_order_relaxed) >= ReadAhead::kWindowBytes) return false;
  if (ahead_.fetch_add(1, std::memory_order_relaxed) >= ReadAhead::kWindow) {
    ahead_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Node* n = takeJob(slot);
  if (n == nullptr) {
    ahead_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // More jobs than this one: another sleeper may take the next.
  if (client_ != nullptr && queued_.load(std::memory_order_relaxed) > 0) client_->wakeHelper();
  n->ahead = true;
  list(n, slot);
  release(n);
  return true;
}

void Walk::readEntries(Node* n, FileSystem::DirectoryStream& dir, int& err) {
  const std::vector<std::string>& patterns = *s_.patterns;
  // Matches of the second and later patterns, gathered apart and appended in
  // pattern order. Reused by every listing of this thread.
  thread_local std::vector<std::vector<std::string>> later;
  thread_local std::string name;
  if (later.size() < patterns.size()) later.resize(patterns.size());
  auto addPath = [&](std::vector<std::string>& into, std::string_view entry) {
    into.emplace_back();
    std::string& full = into.back();
    full.reserve(n->path.size() + entry.size());
    full.append(n->path).append(entry);
    n->matchBytes += full.size();
  };
  err = dir.forEachEntry([&](std::string_view entry, bool isDirectory) {
    if (isDirectory) {
      if (!s_.recursive) return;
      Node* c = new Node;
      c->path.reserve(n->path.size() + entry.size() + 1);
      c->path.append(n->path).append(entry).push_back('/');
      c->parent = n;
      if (shared_) {
        c->key.reserve(n->key.size() + 2);
        c->key = n->key;
        appendIndex(c->key, n->children.size());
        c->refs.store(2, std::memory_order_relaxed);  // the walk's and the job entry's
      }
      n->children.push_back(c);
      return;
    }
    name.assign(entry);
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (FileSystem::Directory::entryMatches(name, patterns[i]))
        addPath(i == 0 ? n->matches : later[i], entry);
    }
  });
  for (size_t i = 1; i < patterns.size(); ++i) {
    std::move(later[i].begin(), later[i].end(), std::back_inserter(n->matches));
    later[i].clear();
  }
}

void Walk::list(Node* n, unsigned slot) {
  using FileSystem::DirectoryStream;
  DirectoryStream dir;
  if (Node* p = n->parent) {
    if (p->dir.isOpen()) {
      thread_local std::string name;
      name.assign(n->path, p->path.size(), n->path.size() - p->path.size() - 1);
      dir = p->dir.openChild(name);
    } else {
      dir = DirectoryStream::open(n->path);
    }
    if (p->unopened.fetch_sub(1, std::memory_order_acq_rel) == 1 && p->dir.isOpen()) {
      p->dir = DirectoryStream();
      held_.fetch_sub(1, std::memory_order_relaxed);
    }
  } else {
    dir = DirectoryStream::open(n->path);
  }
  int err = dir.openError();
  if (dir.isOpen() && s_.oneFileSystem) {
    if (n->parent == nullptr) {
      startFsKnown_ = dir.fileSystem(startFs_);
    } else if (startFsKnown_) {
      // On another file system (a mount point), or one that cannot tell: neither
      // listed nor descended into.
      std::uint64_t fs = 0;
      if (!dir.fileSystem(fs) || fs != startFs_) dir = DirectoryStream();
    }
  }
  if (dir.isOpen()) {
    try {
      readEntries(n, dir, err);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  }
  n->error = worthAnEntry(err) ? err : 0;
  if (n->ahead) aheadBytes_.fetch_add(n->matchBytes, std::memory_order_relaxed);
  if (!n->children.empty()) {
    n->unopened.store(n->children.size(), std::memory_order_relaxed);
    if (dir.isOpen()) {
      if (held_.fetch_add(1, std::memory_order_relaxed) < heldBudget_) {
        dir.keep();
        n->dir = std::move(dir);
      } else {
        held_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  dir = DirectoryStream();  // closed now unless kept
  if (shared_ && !n->children.empty()) {
    JobList& own = lists_[slot];
    {
      std::lock_guard<std::mutex> lock(own.mtx);
      // Reversed, so that the first subdirectory is on top.
      own.stack.insert(own.stack.end(), n->children.rbegin(), n->children.rend());
      own.size.store(own.stack.size(), std::memory_order_relaxed);
    }
    queued_.fetch_add(static_cast<long>(n->children.size()), std::memory_order_relaxed);
    if (client_ != nullptr) client_->wakeHelper();
  }
  n->state.store(kListed, std::memory_order_seq_cst);
  if (awaited_.load(std::memory_order_seq_cst) == n) {
    { std::lock_guard<std::mutex> lock(listedMtx_); }
    listedCv_.notify_one();
  }
}

// The committer's way to a node's listing.
void Walk::obtain(Node* n) {
  for (;;) {
    int state = n->state.load(std::memory_order_acquire);
    if (state == kListed) break;
    if (state == kPending && claim(n)) {
      list(n, 0);
      break;
    }
    // A helper lists it: list further ahead meanwhile, or sleep until it is done.
    if (shared_ && queued_.load(std::memory_order_relaxed) > 0 && listAhead(0)) continue;
    awaited_.store(n, std::memory_order_seq_cst);
    if (n->state.load(std::memory_order_seq_cst) != kListed) {
      std::unique_lock<std::mutex> lock(listedMtx_);
      while (n->state.load(std::memory_order_acquire) != kListed) listedCv_.wait(lock);
    }
    awaited_.store(nullptr, std::memory_order_relaxed);
    break;
  }
  if (n->ahead) {
    ahead_.fetch_sub(1, std::memory_order_relaxed);
    aheadBytes_.fetch_sub(n->matchBytes, std::memory_order_relaxed);
    if (client_ != nullptr && queued_.load(std::memory_order_relaxed) > 0) client_->wakeHelper();
  }
}

void Walk::commit(Node* n) {
  if (!n->matches.empty()) {
    if (client_ != nullptr) {
      client_->saveBatch(n->matches);
    } else {
      for (std::string& path : n->matches) s_.result->save(path);
    }
    std::vector<std::string>().swap(n->matches);
  }
  if (n->error != 0 && s_.errors != nullptr) {
    std::string entry = errorText(n->error);
    entry += ": ";
    entry.append(n->path, 0, n->path.size() > 1 ? n->path.size() - 1 : n->path.size());
    // A sink that keeps positions gets the entry at the place where this
    // directory's matches end, so that it sorts among the file entries in walk order.
    auto* at = client_ != nullptr ? dynamic_cast<ISavePositioned*>(s_.errors) : nullptr;
    if (at != nullptr)
      at->savePositioned(entry, client_->nextPosition());
    else
      s_.errors->save(entry);
  }
}

void Walk::run() {
  root_ = new Node;
  root_->path = s_.start;
  obtain(root_);
  frames_.push_back({root_, 0});
  if (!s_.postOrder) commit(root_);
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.next < top.node->children.size()) {
      Node* c = top.node->children[top.next];
      obtain(c);
      ++frames_.back().next;
      frames_.push_back({c, 0});
      if (!s_.postOrder) commit(c);
    } else {
      Node* done = top.node;
      if (s_.postOrder) commit(done);
      frames_.pop_back();
      release(done);
    }
  }
  root_ = nullptr;
}

void Walk::drainLists() {
  for (JobList& list : lists_) {
    std::lock_guard<std::mutex> lock(list.mtx);
    for (Node* n : list.stack) release(n);
    list.stack.clear();
    list.size.store(0, std::memory_order_relaxed);
  }
  queued_.store(0, std::memory_order_relaxed);
}

void Walk::abandon() {
  // Every node the walk has not finished: the entered ones, what they have not
  // entered yet, and everything below that.
  std::vector<Node*> todo;
  if (frames_.empty() && root_ != nullptr) todo.push_back(root_);
  for (const Frame& f : frames_)
    for (size_t i = f.next; i < f.node->children.size(); ++i) todo.push_back(f.node->children[i]);
  for (const Frame& f : frames_) release(f.node);
  frames_.clear();
  root_ = nullptr;
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    todo.insert(todo.end(), n->children.begin(), n->children.end());
    release(n);
  }
  drainLists();
}

}  // namespace finder
