#include "index/StoreCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "filesystem/Error.h"
#include "filesystem/UniqueFd.h"
#include "index/Folder.h"
#include "index/Index.h"
#include "index/Record.h"
#include "index/ShardFiles.h"
#include "index/StoreDb.h"

namespace swarmindex {

namespace {

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// What the first shard's meta table says of a store: the root it was made for (since
// its first run began) and the end of its last run that finished.
struct StoreMeta {
  bool hasRoot = false;
  std::string root;
  long long used = 0;  // seconds since the epoch; 0: no run has finished
};

// False when the table cannot be read.
bool readMeta(sqlite3* db, StoreMeta& out) {
  Stmt meta(db, "SELECT key, value FROM meta");
  if (!meta.ok()) return false;
  int rc;
  while ((rc = sqlite3_step(meta.st)) == SQLITE_ROW) {
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(meta.st, 0));
    if (key == nullptr) continue;
    if (std::strcmp(key, "root") == 0) {
      const auto* v = static_cast<const char*>(sqlite3_column_blob(meta.st, 1));
      out.hasRoot = v != nullptr;
      if (v != nullptr) out.root.assign(v, static_cast<size_t>(sqlite3_column_bytes(meta.st, 1)));
    } else if (std::strcmp(key, "used") == 0) {
      out.used = sqlite3_column_int64(meta.st, 1);
    }
  }
  return rc == SQLITE_DONE;
}

// Whether the directory the store `name` was made for is gone from `root`: nothing
// is there, or not a directory, or another one than the device and inode the name
// begins with (a tree removed and made again gets a store of its own). Not gone
// when that cannot be told (no permission to look).
bool rootIsGone(const std::string& root, const std::string& name) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode)) return true;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(name.c_str(), "%llx-%llx-", &dev, &ino) != 2) return false;
  return dev != static_cast<unsigned long long>(st.st_dev) ||
         ino != static_cast<unsigned long long>(st.st_ino);
}

// One store's line: its root, files and bytes covered, size and last use; ", root
// gone" when the tree it describes is no longer there. A store whose first run has
// not finished says so in place of the last use; one that never recorded its root
// is named by its file.
bool describeOne(const std::string& path, const std::string& name, std::ostream& out) {
  Db d;
  // Opened for writing, though nothing is written: a connection that may write
  // removes the log and its index when it is the store's last one to close, where a
  // read-only one would leave them behind.
  if (openDb(d, path, false) != SQLITE_OK) return false;
  StoreMeta meta;
  if (!readMeta(d.db, meta)) return false;
  std::uint64_t files = 0, bytes = 0;
  off_t size = 0;
  for (size_t shard = 0; shard < kShards; ++shard) {
    const std::string file = shardPath(path, shard);
    Db other;
    if (shard != 0 && sizeOf(file) == 0) continue;  // none yet
    if (shard != 0 && openDb(other, file, false) != SQLITE_OK) return false;
    Stmt all(shard == 0 ? d.db : other.db, "SELECT rec FROM chunks");
    if (!all.ok()) return false;
    while (sqlite3_step(all.st) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(all.st, 0);
      if (blob == nullptr) continue;
      RecordView rec;
      if (!rec.parse(
              std::string_view(static_cast<const char*>(blob), sqlite3_column_bytes(all.st, 0))))
        continue;
      files += rec.files().size();
      for (const RecordView::File& f : rec.files()) bytes += f.stamp.size;
    }
    size += sizeOf(file) + sizeOf(file + "-wal");
  }
  char when[64] = "first run not finished";
  if (meta.used > 0) {
    const time_t t = static_cast<time_t>(meta.used);
    struct tm tm {};
    std::strcpy(when, "last used ?");
    if (::gmtime_r(&t, &tm) != nullptr)
      std::strftime(when, sizeof when, "last used %Y-%m-%d %H:%M:%S UTC", &tm);
  }
  if (meta.hasRoot)
    out << escaped(meta.root);
  else
    out << escaped(path) << " (root not recorded)";
  out << ": " << files << " files, " << bytes << " bytes covered, store " << size << " bytes, "
      << when;
  if (meta.hasRoot && rootIsGone(meta.root, name)) out << ", root gone";
  out << '\n';
  return true;
}

// The names of the stores in the folder (each one's first file), sorted. False with
// `why` set when the folder cannot be listed.
bool storeNames(const CheckedFolder& at, std::vector<std::string>& names, std::string& why) {
  FileSystem::UniqueFd listed(::fcntl(at.fd.get(), F_DUPFD_CLOEXEC, 0));
  DIR* dir = listed ? ::fdopendir(listed.get()) : nullptr;
  if (dir == nullptr) {
    const int err = errno;
    why = "cannot read the index folder " + escaped(at.path) + ": " + FileSystem::errorText(err);
    return false;
  }
  listed.release();  // the stream's now
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

bool lexicallyAbsolute(const std::string& path, std::string& out, std::string& why) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      why = "cannot name the working directory: " + FileSystem::errorText(errno);
      return false;
    }
    p = std::filesystem::path(cwd) / p;
  }
  out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return true;
}

bool describeStores(const std::string& chosen, std::ostream& out, std::string& why) {
  const std::string folder = folderPath(chosen, why);
  if (folder.empty()) return false;
  CheckedFolder at;
  bool missing = false;
  if (!openFolder(folder, false, at, why, &missing)) {
    if (missing) why.clear();  // no store yet
    return missing;
  }
  std::vector<std::string> names;
  if (!storeNames(at, names, why)) return false;
  for (const std::string& n : names) {
    std::string refused;
    if (!storeFilesAreOurs(at, n, refused))
      out << escaped(at.file(n)) << ": not read: " << escaped(refused) << '\n';
    else if (!describeOne(at.file(n), n, out))
      out << escaped(at.file(n)) << ": damaged\n";
  }
  return true;
}

bool dropStore(const std::string& root, const std::string& chosen, std::string& why) {
  std::string wanted;
  if (!lexicallyAbsolute(root, wanted, why)) return false;
  // A tree that is still there is known by its resolved path too, and its store by
  // its name (a store whose first run began before roots were kept at the start).
  std::string resolved, unused;
  std::uint64_t device = 0;
  const std::string named = storeName(root, resolved, device, unused);
  const std::string folder = folderPath(chosen, why);
  if (folder.empty()) return false;
  CheckedFolder at;
  bool missing = false;
  if (!openFolder(folder, false, at, why, &missing)) {
    if (missing) why = "no index store for " + escaped(wanted);
    return false;
  }
  std::vector<std::string> names;
  if (!storeNames(at, names, why)) return false;
  bool any = false;
  for (const std::string& n : names) {
    std::string refused;
    if (!storeFilesAreOurs(at, n, refused)) continue;  // not ours to read or remove
    bool matches = !named.empty() && n == named;
    if (!matches) {
      Db d;
      StoreMeta meta;
      matches = openDb(d, at.file(n), false) == SQLITE_OK && readMeta(d.db, meta) && meta.hasRoot &&
                (meta.root == wanted || (!resolved.empty() && meta.root == resolved));
    }
    if (!matches) continue;
    if (const int e = removeStoreFiles(at.file(n)); e != 0) {
      why = "cannot remove " + escaped(at.file(n)) + ": " + FileSystem::errorText(e);
      return false;
    }
    any = true;
  }
  if (!any) why = "no index store for " + escaped(wanted);
  return any;
}

}  // namespace swarmindex
