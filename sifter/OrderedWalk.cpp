#include "sifter/OrderedWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "concurrency/EventCount.h"
#include "concurrency/ThreadSlots.h"
#include "filesystem/Descriptors.h"
#include "filesystem/DirectoryStream.h"
#include "filesystem/FileSystem.h"
#include "interfaces/ISavePositioned.h"
#include "sifter/JobLists.h"
#include "sifter/internal/Board.h"

// How the walk runs. The committing thread (the one that called orderedWalk) goes
// through the tree in walk order and, for each directory, takes its listing (the
// full paths of its matches in pattern order, its subdirectories, an errno worth an
// entry) and commits it: the matches to the sink, then the entry. A directory it
// reaches that nobody has listed yet it lists itself; one that a helper is listing
// it waits for, listing other directories meanwhile when it may.
//
// Listing a directory discovers its subdirectories: each becomes a node owned by its
// parent, and, when helpers may take part, a job on the job list of the thread that
// listed the parent (see JobLists). The committer frees a node once it has finished
// the node's subtree, and the walk frees what is left when it ends, after helpers
// have left. A node's descriptor stays open, within a budget taken from the
// descriptor limit, until each of its subdirectories has been opened relative to it;
// past the budget, subdirectories are opened by their whole path.

namespace finder {

namespace {

std::atomic<long> liveNodes{0};

struct Node : Job {
  Node(std::string path, Node* parent) : path(std::move(path)), parent(parent) {
    liveNodes.fetch_add(1, std::memory_order_relaxed);
  }
  ~Node() { liveNodes.fetch_sub(1, std::memory_order_relaxed); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string path;  // ends in "/"
  Node* const parent;
  std::atomic<size_t> unopened{0};  // subdirectories not yet opened
  // Written by the lister before the node is published as listed, read by the
  // committer after that.
  bool ahead = false;     // listed ahead of the walk: counted in the window until reached
  int error = 0;          // errno of a failure worth an error entry
  size_t matchBytes = 0;  // the lengths of `matches`, added up
  std::vector<std::string> matches;
  std::vector<std::unique_ptr<Node>> children;
  // Kept open for the subdirectories; reset by whoever opens the last of them.
  FileSystem::DirectoryStream dir;
};

// Frees a tree without recursing once per level, so that any depth is fine: goes
// down to a node without children, frees it and goes back up to its parent.
void freeTree(std::unique_ptr<Node> root) {
  Node* n = root.release();
  while (n != nullptr) {
    if (!n->children.empty()) {
      std::unique_ptr<Node> last = std::move(n->children.back());
      n->children.pop_back();
      if (last) n = last.release();
      continue;
    }
    Node* up = n->parent;
    delete n;
    n = up;
  }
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

// One walk: its settings, its job lists and bounds. The committer runs run(); any
// number of helpers call helpOnce() while the walk is attached to a board, from its
// construction to its destruction. Destroying the walk first closes it to helpers
// and waits for those inside, then frees every node it still holds.
class Walk final : public Helpable {
 public:
  Walk(const WalkSettings& settings, ReadAhead::Board* board);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The committer's walk, to its end or to an exception from a sink.
  void run();
  bool helpOnce() override;

 private:
  struct Frame {
    Node* node;
    size_t next;  // the next subdirectory to enter
  };

  bool listAhead(unsigned slot);
  void list(Node& n, unsigned slot);
  void readEntries(Node& n, FileSystem::DirectoryStream& dir, int& err);
  void obtain(Node& n);
  void commit(Node& n);

  const WalkSettings& s_;
  ReadAhead::Board* board_ = nullptr;  // set while attached
  ReadAhead::Client* client_ = nullptr;
  int window_ = ReadAhead::kWindow;
  size_t windowBytes_ = ReadAhead::kWindowBytes;
  long heldBudget_ = 0;
  // The start directory's file system, when the walk stays on it; written while the
  // start is listed, before any other directory is.
  bool startFsKnown_ = false;
  std::uint64_t startFs_ = 0;
  std::unique_ptr<Node> root_;
  std::vector<Frame> frames_;

  JobLists jobs_;
  concurrency::ThreadSlots slots_{JobLists::kSlots, 1};  // slot 0 is the committer's
  std::atomic<int> ahead_{0};          // listed or being listed ahead, not yet reached
  std::atomic<size_t> aheadBytes_{0};  // the matchBytes of those listed
  std::atomic<long> held_{0};          // nodes keeping their descriptor open
  concurrency::EventCount listed_;     // notified as each directory is listed
};

Walk::Walk(const WalkSettings& settings, ReadAhead::Board* board) : s_(settings) {
  heldBudget_ =
      static_cast<long>(std::min<uint64_t>(FileSystem::DescriptorGate::softLimit() / 4, 4096));
  // Another walk may have the helpers: then this one walks alone, saving path by path.
  if (board != nullptr && board->attach(this)) {
    board_ = board;
    client_ = board->client;
    window_ = board->window;
    windowBytes_ = board->windowBytes;
  }
}

Walk::~Walk() {
  if (board_ != nullptr) board_->detach();
  freeTree(std::move(root_));
}

bool Walk::helpOnce() {
  if (jobs_.queued() <= 0) return false;
  return listAhead(slots_.mine());
}

bool Walk::listAhead(unsigned slot) {
  if (aheadBytes_.load(std::memory_order_relaxed) >= windowBytes_) return false;
  if (ahead_.fetch_add(1, std::memory_order_relaxed) >= window_) {
    ahead_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Node* n = nullptr;
  try {
    n = static_cast<Node*>(jobs_.take(slot, slots_.used()));
  } catch (const std::bad_alloc&) {
    // Nothing was claimed: as if there were no job.
  }
  if (n == nullptr) {
    ahead_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // More jobs than this one: another sleeper may take the next.
  if (client_ != nullptr && jobs_.queued() > 0) client_->wakeHelper();
  n->ahead = true;
  list(*n, slot);
  return true;
}

void Walk::readEntries(Node& n, FileSystem::DirectoryStream& dir, int& err) {
  const std::vector<std::string>& patterns = *s_.patterns;
  // Matches of the second and later patterns, gathered apart and appended in
  // pattern order. Reused by every listing of this thread.
  thread_local std::vector<std::vector<std::string>> later;
  thread_local std::string name;
  if (later.size() < patterns.size()) later.resize(patterns.size());
  auto addPath = [&](std::vector<std::string>& into, std::string_view entry) {
    into.emplace_back();
    std::string& full = into.back();
    full.reserve(n.path.size() + entry.size());
    full.append(n.path).append(entry);
    n.matchBytes += full.size();
  };
  err = dir.forEachEntry([&](std::string_view entry, bool isDirectory) {
    if (isDirectory) {
      if (!s_.recursive) return;
      std::string path;
      path.reserve(n.path.size() + entry.size() + 1);
      path.append(n.path).append(entry).push_back('/');
      auto c = std::make_unique<Node>(std::move(path), &n);
      if (board_ != nullptr) {
        c->key.reserve(n.key.size() + 2);
        c->key = n.key;
        appendIndex(c->key, n.children.size());
      }
      n.children.push_back(std::move(c));
      return;
    }
    name.assign(entry);
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (FileSystem::Directory::entryMatches(name, patterns[i]))
        addPath(i == 0 ? n.matches : later[i], entry);
    }
  });
  for (size_t i = 1; i < patterns.size(); ++i) {
    std::move(later[i].begin(), later[i].end(), std::back_inserter(n.matches));
    later[i].clear();
  }
}

void Walk::list(Node& n, unsigned slot) {
  using FileSystem::DirectoryStream;
  DirectoryStream dir;
  if (Node* p = n.parent) {
    if (p->dir.isOpen()) {
      thread_local std::string name;
      name.assign(n.path, p->path.size(), n.path.size() - p->path.size() - 1);
      dir = p->dir.openChild(name);
    } else {
      dir = DirectoryStream::open(n.path);
    }
    if (p->unopened.fetch_sub(1, std::memory_order_acq_rel) == 1 && p->dir.isOpen()) {
      p->dir = DirectoryStream();
      held_.fetch_sub(1, std::memory_order_relaxed);
    }
  } else {
    dir = DirectoryStream::open(n.path);
  }
  int err = dir.openError();
  if (dir.isOpen() && s_.oneFileSystem) {
    if (n.parent == nullptr) {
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
  n.error = worthAnEntry(err) ? err : 0;
  if (n.ahead) aheadBytes_.fetch_add(n.matchBytes, std::memory_order_relaxed);
  if (!n.children.empty()) {
    n.unopened.store(n.children.size(), std::memory_order_relaxed);
    if (dir.isOpen()) {
      if (held_.fetch_add(1, std::memory_order_relaxed) < heldBudget_) {
        dir.keep();
        n.dir = std::move(dir);
      } else {
        held_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }
  dir = DirectoryStream();  // closed now unless kept
  if (board_ != nullptr && !n.children.empty()) {
    jobs_.push(slot, n.children);
    if (client_ != nullptr) client_->wakeHelper();
  }
  // Seq_cst, as the committer's wait: it sees the node listed or is woken.
  n.state.store(kListed, std::memory_order_seq_cst);
  listed_.notifyAll();
}

// The committer's way to a node's listing.
void Walk::obtain(Node& n) {
  for (;;) {
    if (n.state.load(std::memory_order_acquire) == kListed) break;
    if (n.claim()) {
      jobs_.remove(n);
      list(n, 0);
      break;
    }
    // A helper lists it: list further ahead meanwhile, or sleep until it is done.
    if (board_ != nullptr && jobs_.queued() > 0 && listAhead(0)) continue;
    const auto key = listed_.prepareWait();
    if (n.state.load(std::memory_order_seq_cst) == kListed) {
      listed_.cancelWait();
      break;
    }
    listed_.wait(key);
  }
  if (n.ahead) {
    ahead_.fetch_sub(1, std::memory_order_relaxed);
    aheadBytes_.fetch_sub(n.matchBytes, std::memory_order_relaxed);
    if (client_ != nullptr && jobs_.queued() > 0) client_->wakeHelper();
  }
}

void Walk::commit(Node& n) {
  if (!n.matches.empty()) {
    if (client_ != nullptr) {
      client_->saveBatch(n.matches);
    } else {
      for (std::string& path : n.matches) s_.result->save(path);
    }
    std::vector<std::string>().swap(n.matches);
  }
  if (n.error != 0 && s_.errors != nullptr) {
    std::string entry = errorText(n.error);
    entry += ": ";
    entry.append(n.path, 0, n.path.size() > 1 ? n.path.size() - 1 : n.path.size());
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
  root_ = std::make_unique<Node>(s_.start, nullptr);
  obtain(*root_);
  frames_.push_back({root_.get(), 0});
  if (!s_.postOrder) commit(*root_);
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.next < top.node->children.size()) {
      Node& c = *top.node->children[top.next++];
      obtain(c);
      frames_.push_back({&c, 0});
      if (!s_.postOrder) commit(c);
    } else {
      Node* done = top.node;
      if (s_.postOrder) commit(*done);
      frames_.pop_back();
      // Its subtree is finished: nothing points at it but its owner.
      if (frames_.empty()) {
        root_.reset();
      } else {
        Frame& parent = frames_.back();
        parent.node->children[parent.next - 1].reset();
      }
    }
  }
}

}  // namespace

void orderedWalk(const WalkSettings& settings, ReadAhead* helpers) {
  Walk walk(settings, helpers != nullptr ? &helpers->board() : nullptr);
  walk.run();
}

long liveWalkNodes() { return liveNodes.load(std::memory_order_relaxed); }

}  // namespace finder
