// The listers' side of the walk: opening a directory (relative to its parent, or by
// its path below the start), listing it into its node (matches, subdirectories, an
// error worth an entry) and publishing it as listed; the helpers' turns, which claim
// a job within the window and list it ahead of the committer. Run by the committer
// and by any number of helpers at once, each on a node it has claimed; a node's
// parent is shared through its atomics alone (see Walk.h).

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "filesystem/DirectoryStream.h"
#include "filesystem/FileSystem.h"
#include "sifter/DirectoryMatches.h"
#include "sifter/internal/Walk.h"

namespace finder {

using FileSystem::DirectoryStream;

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
      inWindowBytes_.load(std::memory_order_relaxed) >=
          windowBytes_->load(std::memory_order_relaxed) ||
      stopped())
    return false;
  if (inWindow_.fetch_add(1, std::memory_order_relaxed) >= window_) {
    inWindow_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Node* n = nullptr;
  try {
    n = static_cast<Node*>(jobs_.take(slot, slots_.used()));
  } catch (const std::bad_alloc&) {
    // Nothing was claimed: as if there were no job.
  }
  if (n == nullptr) {
    inWindow_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  // More jobs than this one: another sleeper may take the next.
  if (jobs_.queued() > 0) wakeHelper();
  n->inWindow = true;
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
  if (n.inWindow) {
    n.windowBytes = n.matchBytes + childBytes;
    inWindowBytes_.fetch_add(n.windowBytes, std::memory_order_relaxed);
  }
  // Seq_cst, as the committer's wait: it sees the node listed or is woken. The node
  // may be gone once it is listed; only its address is compared.
  n.state.store(kListed, std::memory_order_seq_cst);
  if (awaited_.load(std::memory_order_seq_cst) == &n) listed_.notifyAll();
  if (enlisted) wakeHelper();
}

}  // namespace finder
