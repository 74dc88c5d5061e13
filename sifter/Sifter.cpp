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
    : path(_path), patterns(_patterns), recursive(_recursive), type(_type),
      saveResult(_saveResult) {}

Sifter::Sifter(std::string&& _path, std::vector<std::string>&& _patterns, bool _recursive,
               ISave* _saveResult, SearchType _type)
    : path(_path), patterns(_patterns), recursive(_recursive), type(_type),
      saveResult(_saveResult) {}

Sifter& Sifter::setErrorOut(ISave* _saveError) {
  saveError = _saveError;
  return *this;
}

void Sifter::setPath(std::string& _path) { path = _path; }
void Sifter::setPatterns(std::vector<std::string>& _patterns) { patterns = _patterns; }
void Sifter::setRecursive(bool _recursive) { recursive = _recursive; }
void Sifter::setSave(ISave* _saveResult) { saveResult = _saveResult; }
void Sifter::setType(SearchType _type) { type = _type; }

void Sifter::startBuild() {
  if (type == dfs)
    DfsSearch(path);
  else if (type == bfs)
    BfsSearch(path);
}

// One pass over a directory gives both the files for every pattern and the
// subdirectories; the saved paths and their order are those of one listing per
// pattern.
void Sifter::saveMatches(const std::string& currPath, const std::vector<std::string>& files) {
  std::string full;
  for (const std::string& pattern : patterns) {
    for (const std::string& name : files) {
      if (!match(FileSystem::Path::getName(name, true), pattern)) continue;
      full.reserve(currPath.size() + name.size());
      full.assign(currPath).append(name);
      saveResult->save(full);
    }
  }
}

std::vector<std::string> Sifter::findMatchFiles(const std::string& currPath) {
  FileSystem::DirectoryListing listing = FileSystem::Directory::list(currPath);
  saveMatches(currPath, listing.files);
  return std::move(listing.directories);
}

void Sifter::BfsSearch(std::string currPath) {
  addTrailingSeparator(currPath);
  std::vector<std::string> subdirs = findMatchFiles(currPath);
  if (!recursive) return;
  for (const std::string& name : subdirs) BfsSearch(currPath + name);
}

void Sifter::DfsSearch(std::string currPath) {
  addTrailingSeparator(currPath);
  FileSystem::DirectoryListing listing = FileSystem::Directory::list(currPath);
  if (recursive) walkBelow(currPath, listing.directories);
  saveMatches(currPath, listing.files);
}

void Sifter::DfsHelper(std::string currPath) {
  addTrailingSeparator(currPath);
  walkBelow(currPath, FileSystem::Directory::list(currPath).directories);
}

// Post-order over the subdirectories of `currPath`: each one's subtree, then its own
// matches.
void Sifter::walkBelow(const std::string& currPath, const std::vector<std::string>& subdirs) {
  for (const std::string& name : subdirs) {
    std::string sub = currPath + name + "/";
    FileSystem::DirectoryListing listing = FileSystem::Directory::list(sub);
    walkBelow(sub, listing.directories);
    saveMatches(sub, listing.files);
  }
}

void FileVectorRepo::save(std::string& filename) { repo.push_back(filename); }

std::vector<std::string>& FileVectorRepo::repoRef() { return repo; }

std::vector<std::string>&& FileVectorRepo::repoMove() { return std::move(repo); }

Sifter* createSifter() { return new Sifter(); }

FileVectorRepo* createFileVectorRepo() { return new FileVectorRepo(); }
