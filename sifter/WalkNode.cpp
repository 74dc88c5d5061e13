/*
 * Counts nodes and their bytes as they come and go, frees trees in a loop and builds directory
 * paths. A path that KeptPaths stores in a node spares pathOf the climb to the start for that
 * node's subdirectories.
 */
#include "sifter/WalkNode.h"

#include <utility>

#include "sifter/WalkSeams.h"

namespace finder {

Node::Node(std::string_view name, Node* parent, size_t index) : Job(parent, index), name(name) {
  countWalkNodes(+1, static_cast<long>(sizeof(Node) + this->name.size()));
}

Node::~Node() { countWalkNodes(-1, -static_cast<long>(sizeof(Node) + name.size() + path.size())); }

void freeTree(std::unique_ptr<Node> root) {
  // Goes down to a node without children, frees it and goes back up to its parent.
  Node* n = root.release();
  while (n != nullptr) {
    if (!n->children.empty()) {
      // A child leaves its parent's vector before it is freed, so that no destructor recurses into
      // a subtree.
      std::unique_ptr<Node> last = std::move(n->children.back());
      n->children.pop_back();
      if (last) n = last.release();
      continue;
    }
    Node* up = n->up();
    delete n;
    n = up;
  }
}

std::string pathOf(const std::string& start, const Node& n) {
  const Node& p = *n.up();
  std::string path;
  if (!p.path.empty()) {
    path.reserve(p.path.size() + n.name.size() + 1);
    path.append(p.path).append(n.name).push_back('/');
    return path;
  }
  // Measured going up, then filled from the end: start "r/" with names "a" and "bc" gives 2 + 2 +
  // 3 = 7 bytes, "r/a/bc/".
  size_t end = start.size();
  for (const Node* a = &n; a->up() != nullptr; a = a->up()) end += a->name.size() + 1;
  path.resize(end);
  for (const Node* a = &n; a->up() != nullptr; a = a->up()) {
    path[--end] = '/';
    end -= a->name.size();
    a->name.copy(&path[end], a->name.size());
  }
  start.copy(&path[0], start.size());
  return path;
}

void KeptPaths::keep(Node& n, const std::string& path, std::string* movable) {
  if (bytes_.load(std::memory_order_relaxed) + path.size() > kKeptPathBytes) return;
  // The copy may throw, so it comes before either count changes.
  std::string kept = movable != nullptr ? std::move(*movable) : path;
  bytes_.fetch_add(kept.size(), std::memory_order_relaxed);
  countWalkNodes(0, static_cast<long>(kept.size()));
  n.path = std::move(kept);
}

void KeptPaths::drop(Node& n) {
  if (n.path.empty()) return;
  bytes_.fetch_sub(n.path.size(), std::memory_order_relaxed);
  countWalkNodes(0, -static_cast<long>(n.path.size()));
  // The swap frees the buffer, which clear() would normally keep.
  std::string().swap(n.path);
}

}  // namespace finder
