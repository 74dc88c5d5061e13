#include "sifter/DirectoryMatches.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "filesystem/FileSystem.h"

namespace finder {

int matchEntries(FileSystem::DirectoryStream& dir, const std::string& dirPath,
                 const std::vector<std::string>& patterns, std::vector<std::string>& matches,
                 size_t& matchBytes, EntryVisitor& visitor, IFileFilter::Directory* filter) {
  // Matches of the second and later patterns, gathered apart and appended in pattern
  // order; with one pattern there are none.
  std::vector<std::vector<std::string>> later(patterns.size() > 1 ? patterns.size() : 0);
  const size_t sizeBefore = matches.size();
  const size_t bytesBefore = matchBytes;
  // On an exception, takes this listing's matches back out.
  struct Restore {
    std::vector<std::string>& matches;
    size_t& matchBytes;
    size_t sizeBefore, bytesBefore;
    bool done = false;
    ~Restore() {
      if (done) return;
      while (matches.size() > sizeBefore) matches.pop_back();
      matchBytes = bytesBefore;
    }
  } restore{matches, matchBytes, sizeBefore, bytesBefore};

  // The entry's name as the pattern rule takes it, one buffer for the whole listing.
  std::string name;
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
    // The filter is asked once per name, when a pattern first matches it.
    int search = filter != nullptr ? -1 : 1;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!FileSystem::Directory::entryMatches(name, patterns[i])) continue;
      if (search < 0) search = filter->mustSearch(entry) ? 1 : 0;
      if (search == 0) return;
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
