#include "index/Folder.h"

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

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// mkdir with mode 0700; an existing entry is left for the checks after.
bool makeDirectory(const std::string& path, std::string& why) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  why = "cannot create the index folder " + path + ": " + std::strerror(errno);
  return false;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

bool prepareFolder(const std::string& folder, bool create, std::string& why) {
  if (create) {
    struct stat pst {};
    const std::string parent = parentOf(folder);
    if (::stat(parent.c_str(), &pst) != 0 && errno == ENOENT && !makeDirectory(parent, why))
      return false;
    if (!makeDirectory(folder, why)) return false;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    why = "cannot use the index folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "the index folder " + folder + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    why = "the index folder " + folder + " is owned by another user";
    return false;
  }
  return true;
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
  std::snprintf(name, sizeof name, "%llx-%llx-%016llx.db",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(h));
  return name;
}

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
  return inner == tree || (inner.size() > tree.size() && inner.compare(0, tree.size(), tree) == 0 &&
                           inner[tree.size()] == '/');
}

}  // namespace swarmindex
