#include "sifter/DirectoryMatches.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "filesystem/FileSystem.h"

namespace finder {

namespace {

// Matches of the second and later patterns, gathered apart and appended in pattern
// order; empty between listings, however a listing ends.
std::vector<std::vector<std::string>>& laterGroups() {
  thread_local std::vector<std::vector<std::string>> later;
  return later;
}

}  // namespace

int matchEntries(FileSystem::DirectoryStream& dir, const std::string& dirPath,
                 const std::vector<std::string>& patterns, std::vector<std::string>& matches,
                 size_t& matchBytes, EntryVisitor& visitor) {
  std::vector<std::vector<std::string>>& later = laterGroups();
  if (later.size() < patterns.size()) later.resize(patterns.size());
  const size_t sizeBefore = matches.size();
  const size_t bytesBefore = matchBytes;
  // Empties the groups on every way out, and on an exception takes this listing's
  // matches back out too.
  struct Restore {
    std::vector<std::vector<std::string>>& later;
    std::vector<std::string>& matches;
    size_t& matchBytes;
    size_t sizeBefore, bytesBefore;
    bool done = false;
    ~Restore() {
      for (std::vector<std::string>& group : later) group.clear();
      if (done) return;
      while (matches.size() > sizeBefore) matches.pop_back();
      matchBytes = bytesBefore;
    }
  } restore{later, matches, matchBytes, sizeBefore, bytesBefore};

  thread_local std::string name;
  auto addPath = [&](std::vector<std::string>& into, std::string_view entry) {
    into.emplace_back();
    std::string& full = into.back();
    full.reserve(dirPath.size() + entry.size());
    full.append(dirPath).append(entry);
    matchBytes += full.size();
  };
  const int err = dir.forEachEntry([&](std::string_view entry, bool isDirectory) {
    visitor.onEntry(entry, isDirectory);
    if (isDirectory) return;
    name.assign(entry);
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (FileSystem::Directory::entryMatches(name, patterns[i]))
        addPath(i == 0 ? matches : later[i], entry);
    }
  });
  for (size_t i = 1; i < patterns.size(); ++i)
    std::move(later[i].begin(), later[i].end(), std::back_inserter(matches));
  restore.done = true;
  return err;
}

bool worthAnEntry(int err) {
  switch (err) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
      return false;
    default:
      return true;
  }
}

FileSystem::Error directoryError(int err, const std::string& dirPath) {
  // The path as given, without the separator the walk added ("/" stays "/").
  return FileSystem::Error::ofErrno(
      err, dirPath.substr(0, dirPath.size() > 1 ? dirPath.size() - 1 : dirPath.size()));
}

}  // namespace finder
