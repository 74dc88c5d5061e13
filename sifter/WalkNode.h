#pragma once

// One directory of the finder's walk, from its discovery in its parent's listing to
// the end of its subtree, and the paths the walk builds from nodes. Internal to the
// finder; not installed.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/DirectoryStream.h"
#include "sifter/JobLists.h"

namespace finder {

// A node keeps its name, not its path, so that the walk's memory grows with the
// depth of the tree and not with the depth times the length of the paths. It is
// owned by its parent (the start node by the walk). Its lister writes the listing
// before publishing the node as listed (Job::state), the committer reads it after.
struct Node : Job {
  Node(std::string_view name, Node* parent, size_t index);
  ~Node();

  Node* up() const { return static_cast<Node*>(parent); }

  const std::string name;           // its name in its parent; empty for the start
  std::atomic<size_t> unopened{0};  // subdirectories not yet opened
  bool inWindow = false;            // listed ahead of the walk: counted in the window until reached
  int error = 0;                    // errno of a failure worth an error entry
  bool outOfMemory = false;         // the listing failed for lack of memory: the walk ends here
  size_t matchBytes = 0;            // the lengths of `matches`, added up
  size_t windowBytes = 0;           // what it counts in the window: matchBytes, children's names
  std::vector<std::string> matches;
  std::vector<std::unique_ptr<Node>> children;
  // Kept open for the subdirectories; reset by whoever opens the last of them.
  FileSystem::DirectoryStream dir;
  // Its full path, ending in "/", kept for its subdirectories' listers (see
  // KeptPaths); empty otherwise.
  std::string path;
};

// Frees a tree without recursing once per level, so that any depth is fine.
void freeTree(std::unique_ptr<Node> root);

// The full path of `n`, a node below the start node: the path its parent keeps and
// its name and "/", or else `start` and each name on the way down with a "/". The
// caller makes sure the parent neither drops its path nor goes away meanwhile.
std::string pathOf(const std::string& start, const Node& n);

// The bytes of the paths that the walk's nodes keep for their subdirectories'
// listers, at most (about: listers check it without a lock). Past it a lister builds
// a path from the names on the way down instead.
inline constexpr size_t kKeptPathBytes = 4 * 1024 * 1024;

// The paths that nodes keep for their subdirectories' listers, so that a lister
// does not go up the tree for each path; within kKeptPathBytes (about: the bound is
// checked without a lock). Any thread may keep or drop a path, each node's by one
// thread at a time.
class KeptPaths {
 public:
  // Keeps `path` in `n` when the bound allows, moving it from `movable` when given.
  // Throws std::bad_alloc, keeping nothing.
  void keep(Node& n, const std::string& path, std::string* movable);
  // Drops the path `n` keeps, if any.
  void drop(Node& n);

 private:
  std::atomic<size_t> bytes_{0};
};

}  // namespace finder
