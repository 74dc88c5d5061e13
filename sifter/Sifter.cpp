#include "sifter/Sifter.h"

#include <utility>

#include "filesystem/FileSystem.h"

namespace {

void addTrailingSeparator(std::string& dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
}

}  // namespace

Sifter::Sifter() = default;

Sifter::Sifter(std::string& _path, std::vector<std::string>& _patterns, bool _recursive,
               ISave* _saveResult, SearchType _type)
    : path(_path),
      patterns(_patterns),
      recursive(_recursive),
      type(_type),
      saveResult(_saveResult) {}

// Named rvalue references are lvalues: this copies too, and leaves the caller's
// objects as they were.
Sifter::Sifter(std::string&& _path, std::vector<std::string>&& _patterns, bool _recursive,
               ISave* _saveResult, SearchType _type)
    : Sifter(_path, _patterns, _recursive, _saveResult, _type) {}

Sifter& Sifter::setErrorOut(ISave* _saveError) {
  saveError = _saveError;
  return *this;
}

void Sifter::setPath(std::string& _path) { path = _path; }
void Sifter::setPatterns(std::vector<std::string>& _patterns) { patterns = _patterns; }
void Sifter::setRecursive(bool _recursive) { recursive = _recursive; }
void Sifter::setSave(ISave* _saveResult) { saveResult = _saveResult; }
void Sifter::setType(SearchType _type) { type = _type; }
void Sifter::setOneFileSystem(bool _oneFileSystem) { oneFileSystem = _oneFileSystem; }

void Sifter::noteStart(const FileSystem::DirectoryStream& start) {
  startKnown = oneFileSystem && start.fileSystem(startFileSystem);
}

bool Sifter::mayEnter(const FileSystem::DirectoryStream& dir) const {
  if (!oneFileSystem || !startKnown) return true;
  std::uint64_t id = 0;
  return dir.fileSystem(id) && id == startFileSystem;
}

void Sifter::startBuild() {
  if (type == dfs)
    DfsSearch(path);
  else if (type == bfs)
    BfsSearch(path);
}

namespace {

// Directories deeper than this are opened by their whole path and closed once
// listed, so that a deep tree does not hold one descriptor per level.
constexpr size_t kHeldLevels = 64;

FileSystem::DirectoryStream openSubdirectory(const FileSystem::DirectoryStream& parent,
                                             const std::string& name, const std::string& subPath) {
  if (parent.isOpen()) return parent.openChild(name);
  return FileSystem::DirectoryStream::open(subPath);
}

}  // namespace

// One pass over a directory gives both the files for every pattern and the
// subdirectories; the saved paths and their order are those of one listing per
// pattern.
void Sifter::findMatchFiles(const std::string& currPath, const std::vector<std::string>& files) {
  std::string full;
  for (const std::string& pattern : patterns) {
    for (const std::string& name : files) {
      if (!FileSystem::Directory::entryMatches(name, pattern)) continue;
      full.reserve(currPath.size() + name.size());
      full.assign(currPath).append(name);
      saveResult->save(full);
    }
  }
}

void Sifter::BfsSearch(std::string currPath) {
  addTrailingSeparator(currPath);
  FileSystem::DirectoryStream start = FileSystem::DirectoryStream::open(currPath);
  noteStart(start);
  bfsWalk(std::move(start), currPath, 0);
}

// Pre-order: the directory's own matches, then each subdirectory's whole subtree.
void Sifter::bfsWalk(FileSystem::DirectoryStream dir, const std::string& currPath, size_t depth) {
  FileSystem::DirectoryListing listing = dir.read();
  findMatchFiles(currPath, listing.files);
  if (!recursive) return;
  if (depth >= kHeldLevels) dir = FileSystem::DirectoryStream();
  for (const std::string& name : listing.directories) {
    std::string sub = currPath + name + "/";
    FileSystem::DirectoryStream child = openSubdirectory(dir, name, sub);
    if (!mayEnter(child)) continue;
    bfsWalk(std::move(child), sub, depth + 1);
  }
}

void Sifter::DfsSearch(std::string currPath) {
  addTrailingSeparator(currPath);
  FileSystem::DirectoryStream dir = FileSystem::DirectoryStream::open(currPath);
  noteStart(dir);
  FileSystem::DirectoryListing listing = dir.read();
  if (recursive) DfsHelper(dir, currPath, listing.directories, 0);
  findMatchFiles(currPath, listing.files);
}

// Post-order over the subdirectories of `currPath`: each one's subtree, then its own
// matches.
void Sifter::DfsHelper(const FileSystem::DirectoryStream& dir, const std::string& currPath,
                       const std::vector<std::string>& subdirs, size_t depth) {
  for (const std::string& name : subdirs) {
    std::string sub = currPath + name + "/";
    FileSystem::DirectoryStream child = openSubdirectory(dir, name, sub);
    if (!mayEnter(child)) continue;
    FileSystem::DirectoryListing listing = child.read();
    if (depth + 1 >= kHeldLevels) child = FileSystem::DirectoryStream();
    DfsHelper(child, sub, listing.directories, depth + 1);
    findMatchFiles(sub, listing.files);
  }
}

void FileVectorRepo::save(std::string& filename) { repo.push_back(filename); }

std::vector<std::string>& FileVectorRepo::repoRef() { return repo; }

std::vector<std::string>&& FileVectorRepo::repoMove() { return std::move(repo); }

Sifter* createSifter() { return new Sifter(); }

FileVectorRepo* createFileVectorRepo() { return new FileVectorRepo(); }
