#include "seeker/NearDirectory.h"

#include <algorithm>
#include <utility>

namespace seeker {

const FileSystem::Root* NearDirectory::rootFor(const std::string& path,
                                               const FileSystem::Root* root) {
  if (root == nullptr || root->fd < 0 || path.size() <= root->path.size() ||
      path.compare(0, root->path.size(), root->path) != 0)
    return root;
  // The file's directory ends at its last "/"; the components below the root are
  // counted up to there.
  const size_t dirEnd = path.rfind('/') + 1;
  if (dirEnd <= root->path.size()) return root;
  const size_t levels =
      static_cast<size_t>(std::count(path.begin() + static_cast<std::ptrdiff_t>(root->path.size()),
                                     path.begin() + static_cast<std::ptrdiff_t>(dirEnd), '/'));
  if (levels < kFar) return root;
  const bool held = from_ == root && dir_.isOpen();
  if (held && near_.path.size() == dirEnd && path.compare(0, dirEnd, near_.path) == 0)
    return &near_;
  // From the directory held when the file lies below it, else from the root.
  const bool below =
      held && near_.path.size() < dirEnd && path.compare(0, near_.path.size(), near_.path) == 0;
  const FileSystem::Root& base = below ? near_ : *root;
  const std::string_view rel =
      std::string_view(path).substr(base.path.size(), dirEnd - 1 - base.path.size());
  FileSystem::DirectoryStream opened = opener_(base.fd, rel);
  if (!opened.isOpen()) return root;
  dir_ = std::move(opened);
  near_.fd = dir_.descriptor();
  near_.path.assign(path, 0, dirEnd);
  from_ = root;
  return &near_;
}

void NearDirectory::reset() {
  dir_ = FileSystem::DirectoryStream();
  near_ = FileSystem::Root();
  from_ = nullptr;
}

}  // namespace seeker
