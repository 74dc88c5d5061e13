#pragma once

// The index's wrapping of SQLite: a connection and a prepared statement, each owning
// its handle, and the few calls every part of the store makes the same way (opening a
// shard's file, binding bytes, telling a damaged file). Internal to the index; not
// installed. An object is used by one thread at a time (connections are opened without
// SQLite's own mutex); the functions keep no state.

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace swarmindex {

// How long a connection waits for another one's lock before SQLite answers busy.
inline constexpr int kBusyMs = 1000;

// Owns one SQLite connection.
struct Db {
  sqlite3* db = nullptr;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { sqlite3_close_v2(db); }
  std::string error() const { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }
  int exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// Owns one prepared statement.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st); }
  bool ok() const { return st != nullptr; }
};

// Whether the result code `rc` (plain or extended) says the file is not a sound store.
bool damaged(int rc);

// Opens the SQLite file `path` into `d`, read-only or for writing, never following a
// link and with kBusyMs of waiting: SQLite's result code.
int openDb(Db& d, const std::string& path, bool readOnly);

// Binds `bytes` to parameter `i` of `st`, as text or as a blob, SQLite keeping no
// copy (the bytes must outlive the step); false when SQLite will not take them
// (past its length limit, or no memory).
bool bindBytes(sqlite3_stmt* st, int i, std::string_view bytes, bool blob);

}  // namespace swarmindex
