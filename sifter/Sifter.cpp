/*
 * Holds the settings of a walk and hands them to finder::orderedWalk, which does the walking.
 * startBuild() picks BfsSearch or DfsSearch by type; both complete the start path, pack the
 * settings and differ only in the order flag. The settings stay in place afterwards, so the same
 * finder can run again. FileVectorRepo is a sink that gathers the saved paths in memory.
 */
#include "sifter/Sifter.h"

#include <utility>

#include "sifter/OrderedWalk.h"

namespace {

void addTrailingSeparator(std::string& dir) {
  // "root" becomes "root/", while "root/" and "root//" stay as they are; an empty path becomes
  // "/".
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

// Both numbers are needed, since an inode number is unique only within one file system.
void Sifter::setSkippedDirectory(std::uint64_t device, std::uint64_t inode) {
  skipDevice = device;
  skipInode = inode;
}

Sifter& Sifter::setStop(const std::atomic<bool>* _stop) {
  stop = _stop;
  return *this;
}

Sifter& Sifter::setProbe(FileSystem::LatencyProbe* _probe) {
  probe = _probe;
  return *this;
}

Sifter& Sifter::setFileFilter(IFileFilter* _filter) {
  filter = _filter;
  return *this;
}

Sifter& Sifter::setReadAhead(ReadAhead* helpers) {
  readAhead = helpers;
  return *this;
}

void Sifter::startBuild() {
  // Any other value of type matches neither branch, and no walk runs.
  if (type == dfs)
    DfsSearch(path);
  else if (type == bfs)
    BfsSearch(path);
}

void Sifter::BfsSearch(std::string currPath) {
  addTrailingSeparator(currPath);
  // The values are positional and must follow the field order of WalkSettings; the false after
  // recursive selects pre-order. The patterns go in by address, so they must not be changed while
  // the walk runs.
  finder::WalkSettings settings{std::move(currPath), &patterns,     recursive, false, saveResult,
                                saveError,           oneFileSystem, stop,      probe, filter,
                                skipDevice,          skipInode};
  finder::orderedWalk(settings, readAhead);
}

void Sifter::DfsSearch(std::string currPath) {
  addTrailingSeparator(currPath);
  // Same list as in BfsSearch, except for the true that selects post-order; a setting added to one
  // belongs in both.
  finder::WalkSettings settings{std::move(currPath), &patterns,     recursive, true,  saveResult,
                                saveError,           oneFileSystem, stop,      probe, filter,
                                skipDevice,          skipInode};
  finder::orderedWalk(settings, readAhead);
}

void FileVectorRepo::save(std::string& filename) { files_.push_back(filename); }

// Refers to the live list: a later save() shows up in it and may invalidate iterators into it.
std::vector<std::string>& FileVectorRepo::repoRef() { return files_; }

std::vector<std::string>&& FileVectorRepo::repoMove() { return std::move(files_); }

Sifter* createSifter() { return new Sifter(); }

FileVectorRepo* createFileVectorRepo() { return new FileVectorRepo(); }
