#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/FileSystem.h"
#include "filesystem/LatencyProbe.h"
#include "interfaces/Export.h"
#include "interfaces/IFileFilter.h"
#include "interfaces/ISave.h"
#include "sifter/ReadAhead.h"

// Walks a directory tree and saves the full path of every regular file whose name
// matches one of its wildcard patterns into a result sink, the moment it is found.
// Within one directory the matches come grouped by pattern, in pattern order, each
// group in directory-listing order; a file that matches two patterns is saved twice.
//
// A directory that cannot be opened or listed for a reason other than being gone, not
// a directory, or not readable by us (an I/O error, a stale handle, no memory, no
// descriptor) gives one entry in the error sink, "<system text>: <directory path>",
// after whatever its listing gave before the failure; the walk goes on. A directory
// that cannot be listed for lack of memory ends the walk instead, with
// std::bad_alloc: no result of a walk without memory passes for a complete one.
//
// The finder owns its path and patterns; both sinks and the read-ahead are borrowed
// and must outlive every walk. A walk runs on the calling thread and every save comes
// from it; one finder is not shared between threads while it walks. No virtual
// destructor: delete a Sifter as a Sifter.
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

  // Sets the error sink; may be null (no entries).
  Sifter& setErrorOut(ISave* _saveError);
  // Lets the threads that call helpers->helpOnce() list directories ahead of the
  // walk; each directory's matches then go, still in walk order, to the helpers'
  // client as one batch instead of to the result sink. Null: the walk lists alone.
  Sifter& setReadAhead(ReadAhead* helpers);
  // A stop request: once `stop` is set, from any thread, the walk saves nothing more
  // (it looks between directories and between saves) and startBuild returns soon,
  // normally. Null: none. Borrowed; must outlive every walk.
  Sifter& setStop(const std::atomic<bool>* stop);
  // Times the walk's first directory opens and listings into `probe` (any lister's
  // thread). Null: none. Borrowed; must outlive every walk.
  Sifter& setProbe(FileSystem::LatencyProbe* probe);
  // Asks `filter` for each matching file whether it must be searched; a file it
  // rules out is not saved. Null (the default): every matching file is saved.
  // Borrowed; must outlive every walk, and be callable from several threads at once.
  Sifter& setFileFilter(IFileFilter* filter);
  void setPath(std::string& _path);
  void setPatterns(std::vector<std::string>& _patterns);
  void setRecursive(bool _recursive);
  void setSave(ISave* _saveResult);
  void setType(SearchType _type);
  // Whether the walk stays on the file system of the start directory: with it, a
  // subdirectory on another file system (a mount point) is neither listed nor
  // descended into. Off unless set.
  void setOneFileSystem(bool _oneFileSystem);
  // A directory the walk neither lists nor descends into, known by its device and
  // inode, by whatever path the walk reaches it. None unless set; inode 0: none.
  void setSkippedDirectory(std::uint64_t device, std::uint64_t inode);

  // Runs one walk as set up and returns when it is finished. An exception from the
  // result sink ends the walk and propagates.
  void startBuild();
  void BfsSearch(std::string currPath);
  void DfsSearch(std::string currPath);

 private:
  std::string path;
  std::vector<std::string> patterns;
  bool recursive = false;
  SearchType type = bfs;
  ISave* saveResult = nullptr;
  ISave* saveError = nullptr;
  ReadAhead* readAhead = nullptr;
  bool oneFileSystem = false;
  const std::atomic<bool>* stop = nullptr;
  FileSystem::LatencyProbe* probe = nullptr;
  IFileFilter* filter = nullptr;
  std::uint64_t skipDevice = 0, skipInode = 0;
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
  std::vector<std::string> files_;
};

extern "C" {
// New objects made with `new`; the caller owns and deletes them.
SWARM_EXPORT Sifter* createSifter();
SWARM_EXPORT FileVectorRepo* createFileVectorRepo();
}
