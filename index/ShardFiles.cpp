#include "index/ShardFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/Error.h"
#include "filesystem/FileReads.h"
#include "filesystem/UniqueFd.h"
#include "index/Record.h"

namespace swarmindex {

std::uint64_t pathHash(std::string_view dirKey, std::string_view name) {
  return hashOf(name, hashOf("\xff", hashOf(dirKey)));
}

std::string shardPath(const std::string& path, size_t shard) {
  return shard == 0 ? path : path + "." + std::to_string(shard);
}

size_t shardOf(std::string_view key) { return pathHash(key, "") % kShards; }

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

int removeStoreFiles(const std::string& path) {
  int first = 0;
  for (size_t shard = 0; shard < kShards; ++shard) {
    const std::string file = shardPath(path, shard);
    if (::unlink(file.c_str()) != 0 && shard == 0) first = errno;
    for (const char* suffix : kSideSuffixes) ::unlink((file + suffix).c_str());
  }
  return first;
}

bool storeFilesAreOurs(const CheckedFolder& folder, const std::string& name, std::string& why) {
  for (size_t shard = 0; shard < kShards; ++shard) {
    const std::string file = baseName(shardPath(name, shard));
    bool present = false;
    FileId id;
    if (!checkStoreFile(folder, file, present, id, why)) return false;
    for (const char* suffix : kSideSuffixes)
      if (!checkStoreFile(folder, file + suffix, present, id, why)) return false;
  }
  return true;
}

bool openShard(Db& db, const std::string& path, const CheckedFolder& folder, FileId& id,
               std::string& why) {
  const std::string name = baseName(path);
  for (const char* suffix : kSideSuffixes) {
    bool present = false;
    FileId unused;
    if (!checkStoreFile(folder, name + suffix, present, unused, why)) return false;
  }
  struct stat st {};
  bool mine = false;
  {
    // Made here, so that it is ours and 0600 before SQLite opens it (its journal files
    // take the store's mode).
    FileSystem::UniqueFd fd(FileSystem::posix::retryOnEintr([&] {
      return ::openat(folder.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    }));
    if (!fd) {
      const int err = errno;
      why = "cannot open the index store " + path + ": " + FileSystem::errorText(err);
      return false;
    }
    mine = FileSystem::posix::statOpen(fd.get(), st) == 0 && st.st_uid == ::geteuid() &&
           S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (mine && (st.st_mode & 0777) != 0600) ::fchmod(fd.get(), 0600);
  }
  if (!mine) {
    why = "the index store " + path + " is not a file of ours";
    return false;
  }
  id = {st.st_dev, st.st_ino};
  int rc = openDb(db, path, false);
  // Pages of 2 KiB (taken by a new store only): a record's last page is on average
  // half empty, which 16 KiB pages made 40% of a store of small files and 4 KiB pages
  // 11%; each page is written twice (the log, then the file), in calls of its own,
  // which made 1 KiB pages a quarter slower to write than 4 KiB.
  if (rc == SQLITE_OK) rc = db.exec("PRAGMA page_size=2048");
  if (rc == SQLITE_OK) rc = db.exec("PRAGMA journal_mode=WAL");
  // No waiting for the disk: a store that a crash of the system leaves behind holds
  // only records that were once true (each one checksummed), and a record counts only
  // while the stamps in it equal the files' stamps now.
  if (rc == SQLITE_OK) rc = db.exec("PRAGMA synchronous=OFF");
  // The records live in a table with row ids, not one WITHOUT ROWID: those keep
  // each row in the key's b-tree, where rows of many KiB make every insert move
  // large cells; with row ids the key's index holds only the paths and chunk numbers.
  if (rc == SQLITE_OK)
    rc = db.exec(
        "CREATE TABLE IF NOT EXISTS chunks(dir TEXT, part INTEGER, rec BLOB, "
        "PRIMARY KEY(dir, part));"
        "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value)");
  if (rc == SQLITE_OK) {
    Stmt probe(db.db, "SELECT count(*) FROM meta");
    rc = probe.ok() ? sqlite3_step(probe.st) : sqlite3_errcode(db.db);
    if (rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) return true;
  const int code = db.db != nullptr ? sqlite3_extended_errcode(db.db) : rc;
  why =
      damaged(code) || damaged(rc) ? "" : "cannot use the index store " + path + ": " + db.error();
  return false;
}

}  // namespace swarmindex
