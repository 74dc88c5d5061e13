/*
 * Settles which directory holds the index stores, opens it while checking every directory on the
 * way down, and checks the store files inside. The path from `folderPath` may be relative or run
 * through links; `openFolder` resolves it and hands back a `CheckedFolder`, which the two file
 * checks work from. The identity `checkStoreFile` records before a store is opened is what
 * `openFilesAre` compares with the process's descriptors afterwards. `storeName` and the path
 * helpers need no open folder. Functions that take `why` put the reason there when they fail.
 */
#include "index/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace swarmindex {

namespace {

// A relative HOME counts as unset, since it would change meaning with the working directory. The
// password entry of the effective user is the fallback, and an empty result means neither gave a
// directory.
std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

std::string folderPath(const std::string& chosen, std::string& why) {
  if (!chosen.empty()) return chosen;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/search";
  const std::string home = homeDirectory();
  if (home.empty()) {
    why = "no home directory for the index folder";
    return {};
  }
  return home + "/.cache/search";
}

// The walk keeps one descriptor and opens each part relative to it, so the directory whose owner
// and mode were checked is the one the next name is looked up in. For "/home/u/.cache/search"
// there are four parts and five rounds: each of the first four checks a directory and opens the
// next part, the fifth only reads the folder's own status.
bool openFolder(const std::string& folder, bool create, CheckedFolder& out, std::string& why,
                bool* missing) {
  if (missing != nullptr) *missing = false;
  // Links in the given path are followed here, once; O_NOFOLLOW below then refuses a link that
  // turns up in the resolved path afterwards.
  const std::string resolved = resolvedAsFarAsItExists(folder);
  std::vector<std::string> parts;
  for (size_t at = 0; at < resolved.size();) {
    size_t end = resolved.find('/', at);
    if (end == std::string::npos) end = resolved.size();
    const std::string part = resolved.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a part that does not exist yet can be "..": nothing to climb out of.
      why = "cannot use the index folder " + folder + ": no such directory";
      return false;
    }
    parts.push_back(part);
  }
  FileSystem::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string at = "/";
  struct stat st {};
  for (size_t i = 0;; ++i) {
    if (!dir || ::fstat(dir.get(), &st) != 0) {
      why = "cannot use the index folder " + folder + ": " + std::strerror(errno);
      return false;
    }
    // `st` now describes the folder itself, and the stricter checks after the loop rely on that:
    // root's ownership or a sticky bit is enough for a directory above, but not for the folder.
    if (i == parts.size()) break;  // `dir` is the folder
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      why = "the index folder " + folder + " lies in " + at + ", which belongs to another user";
      return false;
    }
    // In a sticky directory such as one with mode 1777, others may add entries but not rename or
    // remove ours, so it passes where 0777 or 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      why = "the index folder " + folder + " lies in " + at + ", which others may write to";
      return false;
    }
    const bool isFolder = i + 1 == parts.size();
    // O_PATH needs no read permission on the directories above, which may grant search only.
    const int flags = (isFolder ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::string next = (at == "/" ? at : at + "/") + parts[i];
    int fd = ::openat(dir.get(), parts[i].c_str(), flags);
    // The folder and its parent are made when missing, no more: a path whose
    // beginning is gone is a mistake, not a place to fill.
    if (fd < 0 && errno == ENOENT && create && i + 2 >= parts.size()) {
      // EEXIST is no failure: another process may have made the directory since the first try.
      // Whoever made it, it is opened again below and checked in the next round.
      if (::mkdirat(dir.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create the index folder " + next + ": " + std::strerror(errno);
        return false;
      }
      fd = ::openat(dir.get(), parts[i].c_str(), flags);
    }
    if (fd < 0) {
      // Kept at once, because building the messages may change errno.
      const int e = errno;
      if (e == ENOENT && missing != nullptr) *missing = true;
      if (e == ENOTDIR || e == ELOOP) {
        why = isFolder ? "the index folder " + folder + " is not a directory"
                       : "the index folder " + folder + " lies in " + next +
                             ", which is not a directory";
      } else {
        why = "cannot use the index folder " + folder + ": " + std::strerror(e);
      }
      return false;
    }
    dir.reset(fd);
    at = next;
  }
  if (st.st_uid != ::geteuid()) {
    why = "the index folder " + folder + " is owned by another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "the index folder " + folder + " may be written by others";
    return false;
  }
  // `out` is written only here, so a refused folder leaves the caller's object as it was.
  out.fd = std::move(dir);
  out.path = at;
  out.id = {st.st_dev, st.st_ino};
  return true;
}

bool checkStoreFile(const CheckedFolder& folder, const std::string& name, bool& present,
                    FileId& id, std::string& why) {
  present = false;
  struct stat st {};
  // Without following links, a link is judged as itself and fails the regular file test, even when
  // it points to a file of ours.
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    why = "cannot use the index store " + folder.file(name) + ": " + std::strerror(errno);
    return false;
  }
  // Set before the checks, so a refused file still reports as present, while `id` is filled only
  // for an accepted one.
  present = true;
  if (!S_ISREG(st.st_mode)) {
    why = "the index store " + folder.file(name) + " is not a file";
  } else if (st.st_uid != ::geteuid()) {
    why = "the index store " + folder.file(name) + " is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "the index store " + folder.file(name) + " may be written by others";
  } else {
    id = {st.st_dev, st.st_ino};
    return true;
  }
  return false;
}

bool openFilesAre(const CheckedFolder& folder, const std::vector<ExpectedFile>& files,
                  std::string& why) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return true;
  const int own = ::dirfd(fds);
  // Ends in a slash, so that for "/c/search" a file in "/c/search2" does not match.
  const std::string prefix = folder.file("");
  std::vector<bool> seen(files.size(), false);
  bool ok = true;
  while (const struct dirent* e = ::readdir(fds)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char link[PATH_MAX];
    const ssize_t n = ::readlinkat(own, e->d_name, link, sizeof link);
    // readlinkat adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is passed over.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    const std::string_view named(link, static_cast<size_t>(n));
    if (named.size() <= prefix.size() || named.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view name = named.substr(prefix.size());
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].name != name) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !(FileId{st.st_dev, st.st_ino} == files[i].id)) {
        why = "the index store " + folder.file(files[i].name) + " changed while it was opened";
        ok = false;
      }
      seen[i] = true;
    }
    if (!ok) break;
  }
  ::closedir(fds);
  for (size_t i = 0; ok && i < files.size(); ++i) {
    if (files[i].required && !seen[i]) {
      why = "the index store " + folder.file(files[i].name) + " is not open where it was checked";
      ok = false;
    }
  }
  return ok;
}

// First cuts `path` back to a directory that opens ("a/b", then "a", then "."), then climbs from
// there. An error other than ENOENT ends the cutting with no descriptor, and the answer is false.
bool insideByIdentity(const std::string& path, const FileId& tree) {
  std::string head = path.empty() ? "." : path;
  FileSystem::UniqueFd dir;
  for (;;) {
    dir.reset(::open(head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir || errno != ENOENT) break;
    const size_t slash = head.find_last_of('/');
    // Cut in place ("a/b" -> "a", "/a" -> "/"): GCC 12 misreads assigning a literal
    // here as an overlapping copy (-Wrestrict).
    if (slash == std::string::npos)
      head.assign(1, '.');
    else
      head.resize(slash == 0 ? 1 : slash);
  }
  FileId last;
  for (int depth = 0; dir && depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return false;
    const FileId id{st.st_dev, st.st_ino};
    if (id == tree) return true;
    if (depth > 0 && id == last) return false;  // "/" is its own parent
    last = id;
    // The argument is evaluated before `reset` runs, so ".." is still looked up through the old
    // descriptor.
    dir.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return false;
}

std::string storeName(const std::string& root, std::string& resolved, std::uint64_t& device,
                      std::string& why) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) {
    why = "cannot resolve " + root + ": " + std::strerror(errno);
    return {};
  }
  resolved = buf;
  struct stat st {};
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = root + " is not a directory";
    return {};
  }
  device = st.st_dev;
  const std::uint64_t h = hashOf(resolved);
  char name[96];
  // Device 0x801 and inode 0x2a give "801-2a-", sixteen hash digits and ".db". The longest name
  // takes 54 bytes with its terminator, well within the buffer.
  std::snprintf(name, sizeof name, "%llx-%llx-%016llx.db",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(h));
  return name;
}

// Moves the last part from `head` to `tail` until `head` resolves. With only "/a" existing,
// "/a/b/c" leaves "c", then "b/c" in `tail`, and gives "/a/b/c". A ".." in `tail` stays as
// written, which is why `openFolder` looks for one.
std::string resolvedAsFarAsItExists(const std::string& path) {
  std::string head = path;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) {
      // A relative path none of whose parts exists: below the working directory.
      return resolvedAsFarAsItExists(".") + "/" + path;
    }
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool liesInside(const std::string& inner, const std::string& tree) {
  if (tree == "/") return true;
  // The slash after the prefix keeps "/a/bc" out of "/a/b". The root ends in its own slash and
  // would fail this test, hence the case above.
  return inner == tree || (inner.size() > tree.size() && inner.compare(0, tree.size(), tree) == 0 &&
                           inner[tree.size()] == '/');
}

}  // namespace swarmindex
