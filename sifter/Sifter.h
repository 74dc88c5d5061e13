#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/FileSystem.h"
#include "interfaces/Export.h"
#include "interfaces/ISave.h"

// Walks a directory tree and saves the full path of every regular file whose name
// matches one of its wildcard patterns into a result sink, the moment it is found.
// Within one directory the matches come grouped by pattern, in pattern order, each
// group in directory-listing order; a file that matches two patterns is saved twice.
//
// The finder owns its path and patterns; both sinks are borrowed and must outlive
// every walk. A walk runs on the calling thread; one finder is not shared between
// threads while it walks. No virtual destructor: delete a Sifter as a Sifter.
class SWARM_EXPORT Sifter {
 public:
  // Both orders are depth-first: bfs saves a directory's own matches before its
  // subdirectories' (pre-order), dfs after them (post-order).
  enum SearchType : int { bfs = 0, dfs = 1 };

  Sifter();
  Sifter(std::string& _path, std::vector<std::string>& _patterns, bool _recursive,
         ISave* _saveResult, SearchType _type);
  Sifter(std::string&& _path, std::vector<std::string>&& _patterns, bool _recursive,
         ISave* _saveResult, SearchType _type);

  // Sets the error sink (held for the caller; the walk writes nothing to it).
  Sifter& setErrorOut(ISave* _saveError);
  void setPath(std::string& _path);
  void setPatterns(std::vector<std::string>& _patterns);
  void setRecursive(bool _recursive);
  void setSave(ISave* _saveResult);
  void setType(SearchType _type);
  // Whether the walk stays on the file system of the start directory: with it, a
  // subdirectory on another file system (a mount point) is neither listed nor
  // descended into. Off unless set.
  void setOneFileSystem(bool _oneFileSystem);

  // Runs one walk as set up and returns when it is finished. An exception from the
  // result sink ends the walk and propagates.
  void startBuild();
  void BfsSearch(std::string currPath);
  void DfsSearch(std::string currPath);

 private:
  // Saves the matches among `files`, the regular files of `currPath` (ending in "/").
  void findMatchFiles(const std::string& currPath, const std::vector<std::string>& files);
  // Pre-order walk of `dir`, the directory at `currPath`, `depth` levels below the start.
  void bfsWalk(FileSystem::DirectoryStream dir, const std::string& currPath, size_t depth);
  // Post-order over `subdirs` of `dir`: each one's subtree, then its own matches.
  void DfsHelper(const FileSystem::DirectoryStream& dir, const std::string& currPath,
                 const std::vector<std::string>& subdirs, size_t depth);
  // Notes the start directory's file system when the walk is to stay on it.
  void noteStart(const FileSystem::DirectoryStream& start);
  // Whether the walk may go into `dir`: always, unless it stays on one file system
  // and `dir` is on another (or cannot tell).
  bool mayEnter(const FileSystem::DirectoryStream& dir) const;

  std::string path;
  std::vector<std::string> patterns;
  bool recursive = false;
  SearchType type = bfs;
  ISave* saveResult = nullptr;
  ISave* saveError = nullptr;
  bool oneFileSystem = false;
  bool startKnown = false;  // this walk's start file system is in startFileSystem
  std::uint64_t startFileSystem = 0;
};

// A sink that collects saved paths in a vector, in the order saved. Not thread-safe.
class SWARM_EXPORT FileVectorRepo : public ISave {
 public:
  FileVectorRepo() = default;
  ~FileVectorRepo() override = default;
  void save(std::string& filename) override;
  std::vector<std::string>& repoRef();
  // The list as an rvalue reference; it is emptied only by the caller's move.
  std::vector<std::string>&& repoMove();

 private:
  std::vector<std::string> repo;
};

extern "C" {
// New objects made with `new`; the caller owns and deletes them.
SWARM_EXPORT Sifter* createSifter();
SWARM_EXPORT FileVectorRepo* createFileVectorRepo();
}
