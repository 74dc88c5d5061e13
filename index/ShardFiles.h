#pragma once

// The files of one store: kShards SQLite files, each directory's record in the one its
// key's hash names, with the files SQLite keeps beside each; their names, their checks
// before SQLite opens them, and their removal. Internal to the index; not installed.
// The functions keep no state and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "index/Folder.h"
#include "index/StoreDb.h"

namespace swarmindex {

inline constexpr size_t kShards = 4;

// What SQLite adds to a shard file's name for the files it keeps beside it: the
// write-ahead log, its shared memory, and a rollback journal. Each is checked as the
// shard file is, and removed with it.
inline constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

// A hash of the path of `name` in the directory `dirKey`.
std::uint64_t pathHash(std::string_view dirKey, std::string_view name);

// The file of shard `shard` of the store whose first file is `path`.
std::string shardPath(const std::string& path, size_t shard);

// The shard that holds the record of the directory `key`: the same in every run.
size_t shardOf(std::string_view key);

// The name of the file `path` in its folder.
std::string baseName(const std::string& path);

// Removes every file of the store whose first file is `path`: 0, or the errno of the
// first file's removal.
int removeStoreFiles(const std::string& path);

// Whether every file of the store `name` in `folder` may be opened: each is absent or
// a regular file of ours that nobody else may write. False with `why` set otherwise.
bool storeFilesAreOurs(const CheckedFolder& folder, const std::string& name, std::string& why);

// Opens, making them when needed, the shard file `path` and its writer's connection
// `db`. Every file SQLite will open for it (the shard's file, its log, its shared
// memory and a journal a crash left) is checked first in the checked folder: absent,
// or a regular file of ours that nobody else may write; a log or a journal that
// another user could have written would be taken as ours, its pages put into our file.
// `id` gets the shard file's identity. False with `why` set when it cannot be used, or
// with `why` empty when it is damaged.
bool openShard(Db& db, const std::string& path, const CheckedFolder& folder, FileId& id,
               std::string& why);

}  // namespace swarmindex
