#include "sifter/OrderedWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "concurrency/EventCount.h"
#include "concurrency/ThreadSlots.h"
#include "filesystem/Descriptors.h"
#include "filesystem/DirectoryStream.h"
#include "filesystem/FileSystem.h"
#include "filesystem/Error.h"
#include "interfaces/IReport.h"
#include "sifter/DirectoryMatches.h"
#include "sifter/JobLists.h"
#include "sifter/WalkNode.h"
#include "sifter/WalkSeams.h"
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
// have left. A node keeps its name, not its path: the committer knows the path of
// the directory it stands in, and a helper builds the path of the one it lists from
// the path its parent keeps for its subdirectories' listers (within a budget of
// bytes), or else from the names of its ancestors. Memory grows with the depth, not
// with the depth times the length of the paths.
//
// A node's descriptor stays open, within a budget taken from the descriptor limit,
// until each of its subdirectories has been opened relative to it; past the budget,
// a subdirectory is opened by its path below the start directory, relative to a
// descriptor of the start that the walk holds while it runs, following no link on
// the way and in pieces below PATH_MAX. Whoever opens a node's last subdirectory
// closes its descriptor and drops its kept path.

namespace finder {

namespace {

using FileSystem::DirectoryStream;

// One walk: its settings, its job lists and bounds. The committer runs run(); any
// number of helpers call helpOnce() while the walk is attached to a board, from its
// construction to its destruction. Destroying the walk first closes it to helpers
// and waits for those inside, then frees every node it still holds.
class Walk final : public Helpable {
 public:
  Walk(const WalkSettings& settings, ReadAhead::Board* board);
  ~Walk();  // not copied: it holds locks and atomics

  // The committer's walk, to its end or to an exception from a sink.
  void run();
  bool helpOnce() override;
  void wakeHelper();

 private:
  struct Frame {
    Node* node;
    size_t next;  // the next subdirectory to enter
  };

  class Children;

  bool stopped() const {
    return s_.stop != nullptr && s_.stop->load(std::memory_order_acquire);
  }
  bool listAhead(unsigned slot);
  // Runs `request` (an open or a listing), timed for the probe while it wants samples.
  template <typename F>
  auto timed(F&& request) {
    if (s_.probe == nullptr || !s_.probe->wantsSamples()) return request();
    const auto begin = std::chrono::steady_clock::now();
    auto result = request();
    s_.probe->sample(std::chrono::steady_clock::now() - begin);
    return result;
  }
  void list(Node& n, unsigned slot, const std::string* known);
  DirectoryStream open(Node& n, const std::string& path);
  void keepOpen(Node& n, DirectoryStream& dir);
  void dropListing(Node& n);
  void obtain(Node& n);
  void commit(Node& n);

  const WalkSettings& s_;
  const WalkHooks hooks_ = walkHooks();
  ReadAhead::Board* board_;  // null unless attached
  ReadAhead::Client* client_;
  const int window_;
  // Null unless attached: the board, whose byte window may change during the walk.
  const std::atomic<size_t>* windowBytes_;
  long heldBudget_ = 0;
  // Written while the start is listed, before any other directory is: the start's
  // file system, when the walk stays on it, and the start's descriptor, which every
  // open by path goes through.
  bool startFsKnown_ = false;
  std::uint64_t startFs_ = 0;
  FileSystem::UniqueFd start_;
  std::unique_ptr<Node> root_;
  std::vector<Frame> frames_;
  std::string path_;  // the committer's: the path of the directory of frames_.back()

  JobLists jobs_;
  concurrency::ThreadSlots slots_{JobLists::kSlots, 1};  // slot 0 is the committer's
  std::atomic<int> ahead_{0};          // listed or being listed ahead, not yet reached
  std::atomic<bool> wakePending_{false};
  std::atomic<size_t> aheadBytes_{0};  // the windowBytes of those listed
  std::atomic<long> held_{0};          // nodes keeping their descriptor open
  KeptPaths keptPaths_;                // of the nodes listed with subdirectories
  std::atomic<Node*> awaited_{nullptr};  // the node the committer sleeps for
  concurrency::EventCount listed_;        // notified as the awaited node is listed
};

Walk::Walk(const WalkSettings& settings, ReadAhead::Board* board)
    : s_(settings),
      board_(board),
      client_(board != nullptr ? board->client : nullptr),
      window_(board != nullptr ? board->window : 0),
      windowBytes_(board != nullptr ? &board->windowBytes : nullptr) {
  heldBudget_ = hooks_.keptDescriptors >= 0
                    ? hooks_.keptDescriptors
                    : static_cast<long>(
                          std::min<uint64_t>(FileSystem::DescriptorGate::softLimit() / 4, 4096));
  // Everything helpers read is set before the walk is open to them. Another walk may
  // have the helpers: then nobody sees this one, and it walks alone, path by path.
  if (board_ != nullptr && !board_->attach(this)) {
    board_ = nullptr;
    client_ = nullptr;
  }
}

Walk::~Walk() {
  if (board_ != nullptr) board_->detach();
  freeTree(std::move(root_));
}

void Walk::wakeHelper() {
  if (client_ == nullptr || wakePending_.load(std::memory_order_relaxed) ||
      wakePending_.exchange(true, std::memory_order_acq_rel))
    return;
  client_->wakeHelper();
}

bool Walk::helpOnce() {
  wakePending_.store(false, std::memory_order_relaxed);
  if (jobs_.queued() <= 0 || stopped()) return false;
  const unsigned slot = slots_.mine();
  if (hooks_.helperSlot != nullptr) hooks_.helperSlot(slot);
  return listAhead(slot);
}

bool Walk::listAhead(unsigned slot) {
  if (windowBytes_ == nullptr ||
      aheadBytes_.load(std::memory_order_relaxed) >=
          windowBytes_->load(std::memory_order_relaxed) ||
      stopped())
    return false;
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
  if (jobs_.queued() > 0) wakeHelper();
  n->ahead = true;
  list(*n, slot, nullptr);
  return true;
}

// Makes a node of each subdirectory of the directory being listed, after showing each
// entry to the test seam, and counts the bytes of their names (with a "/": what
// they add to a path).
class Walk::Children final : public EntryVisitor {
 public:
  Children(Walk& walk, Node& n, const std::string& path) : walk_(walk), n_(n), path_(path) {}
  void onEntry(std::string_view entry, bool isDirectory) override {
    if (walk_.hooks_.beforeEntry != nullptr) walk_.hooks_.beforeEntry(path_, entry);
    if (!isDirectory || !walk_.s_.recursive) return;
    n_.children.push_back(std::make_unique<Node>(entry, &n_, n_.children.size()));
    bytes += entry.size() + 1;
  }

  size_t bytes = 0;

 private:
  Walk& walk_;
  Node& n_;
  const std::string& path_;
};

// Opens the directory of `n` at `path`: relative to its parent while the parent is
// kept open, otherwise by its path below the start.
DirectoryStream Walk::open(Node& n, const std::string& path) {
  const Node* p = n.up();
  if (p == nullptr) return DirectoryStream::open(path);
  if (p->dir.isOpen()) return p->dir.openChild(n.name);
  const size_t below = s_.start.size();
  return DirectoryStream::openBeneath(
      start_.get(), std::string_view(path).substr(below, path.size() - below - 1));
}

// Keeps the descriptor of a directory with subdirectories open for them, within the
// budget.
void Walk::keepOpen(Node& n, DirectoryStream& dir) {
  n.unopened.store(n.children.size(), std::memory_order_relaxed);
  if (held_.fetch_add(1, std::memory_order_relaxed) < heldBudget_) {
    dir.keep();
    n.dir = std::move(dir);
  } else {
    held_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// What a listing that failed for lack of memory leaves: nothing but its error entry.
void Walk::dropListing(Node& n) {
  n.matches.clear();
  n.matchBytes = 0;
  n.children.clear();  // not yet on any job list, nor seen by anybody
  if (n.dir.isOpen()) {
    n.dir = DirectoryStream();
    held_.fetch_sub(1, std::memory_order_relaxed);
  }
  keptPaths_.drop(n);
}

// Lists `n`, claimed by the caller, whose path is `known` (or found here when null),
// and publishes it as listed, however the listing ends: the committer may be waiting
// for it. Every exception a listing can meet is a failed allocation (std::bad_alloc,
// or a string past its maximum size); the directory then counts as one that could
// not be listed for lack of memory.
void Walk::list(Node& n, unsigned slot, const std::string* known) {
  DirectoryStream dir;
  std::string found;
  const std::string* path = known;
  int err = 0;
  try {
    if (path == nullptr) {
      found = pathOf(s_.start, n);
      path = &found;
    }
    if (hooks_.beforeListing != nullptr) hooks_.beforeListing(*path, slot);
    dir = timed([&] { return open(n, *path); });
    err = dir.openError();
    // Every open by path goes through the start's descriptor, taken once.
    if (n.up() == nullptr && dir.isOpen() && s_.recursive) {
      start_ = dir.pathDescriptor();
      if (!start_) {
        err = errno;
        dir = DirectoryStream();
      }
    }
  } catch (...) {
    err = ENOMEM;
    n.outOfMemory = true;
    dir = DirectoryStream();
  }
  // This child no longer needs its parent's descriptor, nor its path.
  if (Node* p = n.up()) {
    if (p->unopened.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (p->dir.isOpen()) {
        p->dir = DirectoryStream();
        held_.fetch_sub(1, std::memory_order_relaxed);
      }
      keptPaths_.drop(*p);
    }
  }
  if (dir.isOpen() && s_.oneFileSystem) {
    if (n.up() == nullptr) {
      startFsKnown_ = dir.fileSystem(startFs_);
    } else if (startFsKnown_) {
      // On another file system (a mount point), or one that cannot tell: neither
      // listed nor descended into.
      std::uint64_t fs = 0;
      if (!dir.fileSystem(fs) || fs != startFs_) dir = DirectoryStream();
    }
  }
  if (dir.isOpen() && s_.skipInode != 0) {
    struct stat st {};
    if (::fstat(dir.descriptor(), &st) == 0 && st.st_ino == s_.skipInode &&
        st.st_dev == s_.skipDevice)
      dir = DirectoryStream();
  }
  bool enlisted = false;
  size_t childBytes = 0;
  if (dir.isOpen()) {
    try {
      Children children(*this, n, *path);
      std::unique_ptr<IFileFilter::Directory> filter;
      if (s_.filter != nullptr) filter = s_.filter->enter(*path, dir.descriptor());
      err = timed([&] {
        return matchEntries(dir, *path, *s_.patterns, n.matches, n.matchBytes, children,
                            filter.get());
      });
      if (!n.children.empty()) {
        keepOpen(n, dir);
        if (board_ != nullptr) {
          keptPaths_.keep(n, *path, known == nullptr ? &found : nullptr);
          jobs_.push(slot, n.children);
          enlisted = true;
        }
      }
      childBytes = children.bytes;
    } catch (...) {
      err = ENOMEM;
      n.outOfMemory = true;
      dropListing(n);
    }
  }
  dir = DirectoryStream();  // closed now unless kept
  n.error = worthAnEntry(err) ? err : 0;
  if (n.ahead) {
    n.windowBytes = n.matchBytes + childBytes;
    aheadBytes_.fetch_add(n.windowBytes, std::memory_order_relaxed);
  }
  // Seq_cst, as the committer's wait: it sees the node listed or is woken. The node
  // may be gone once it is listed; only its address is compared.
  n.state.store(kListed, std::memory_order_seq_cst);
  if (awaited_.load(std::memory_order_seq_cst) == &n) listed_.notifyAll();
  if (enlisted) wakeHelper();
}

// The committer's way to a node's listing; path_ is the node's path.
void Walk::obtain(Node& n) {
  for (;;) {
    if (n.state.load(std::memory_order_acquire) == kListed) break;
    if (n.claim()) {
      jobs_.remove(n);
      list(n, 0, &path_);
      break;
    }
    // A helper lists it: list further ahead meanwhile, or sleep until it is done.
    if (board_ != nullptr && jobs_.queued() > 0 && listAhead(0)) continue;
    awaited_.store(&n, std::memory_order_seq_cst);
    listed_.await([&] { return n.state.load(std::memory_order_seq_cst) == kListed; });
    awaited_.store(nullptr, std::memory_order_relaxed);
  }
  if (n.ahead) {
    ahead_.fetch_sub(1, std::memory_order_relaxed);
    aheadBytes_.fetch_sub(n.windowBytes, std::memory_order_relaxed);
    if (jobs_.queued() > 0) wakeHelper();
  }
}

// Commits `n`, whose path is path_.
void Walk::commit(Node& n) {
  // A walk without memory cannot go on and give a complete result: it ends here, by
  // the exception, which its owner reports once.
  if (n.outOfMemory && !stopped()) throw std::bad_alloc();
  if (!n.matches.empty()) {
    if (client_ != nullptr) {
      if (!stopped()) client_->saveBatch(n.matches);
    } else {
      for (std::string& path : n.matches) {
        if (stopped()) break;
        s_.result->save(path);
      }
    }
    std::vector<std::string>().swap(n.matches);
  }
  if (n.error != 0 && s_.errors != nullptr && !stopped()) {
    // A sink that keeps positions gets the entry at the place where this
    // directory's matches end, so that it sorts among the file entries in walk order.
    FileSystem::reportError(*s_.errors, Report::Kind::directoryError,
                            directoryError(n.error, path_),
                            client_ != nullptr ? client_->nextPosition() : Report::kNoPosition);
  }
}

void Walk::run() {
  if (stopped()) return;
  path_ = s_.start;
  root_ = std::make_unique<Node>(std::string_view(), nullptr, 0);
  obtain(*root_);
  frames_.push_back({root_.get(), 0});
  if (!s_.postOrder) commit(*root_);
  // What is left when a stop ends the walk goes with the walk.
  while (!frames_.empty() && !stopped()) {
    Frame& top = frames_.back();
    if (top.next < top.node->children.size()) {
      Node& c = *top.node->children[top.next++];
      path_.append(c.name).push_back('/');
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
        path_.resize(path_.size() - done->name.size() - 1);
        Frame& parent = frames_.back();
        parent.node->children[parent.next - 1].reset();
      }
    }
  }
}

}  // namespace

void orderedWalk(const WalkSettings& settings, ReadAhead* helpers) {
  Walk walk(settings, helpers != nullptr ? &ReadAhead::Board::of(*helpers) : nullptr);
  walk.run();
}

}  // namespace finder
