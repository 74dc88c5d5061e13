/*
 * Opens SQLite connections, binds byte strings and sorts result codes for the store's other code.
 */
#include "index/StoreDb.h"

#include <cstddef>
#include <limits>

namespace swarmindex {

bool damaged(int rc) {
  // Extended codes carry the primary one in their low byte: 267 becomes 11, SQLITE_CORRUPT.
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

int openDb(Db& d, const std::string& path, bool readOnly) {
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &d.db, flags, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(d.db, kBusyMs);
  return rc;
}

bool bindBytes(sqlite3_stmt* st, int i, std::string_view bytes, bool blob) {
  // SQLite takes the length as an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const int n = static_cast<int>(bytes.size());
  return (blob ? sqlite3_bind_blob(st, i, bytes.data(), n, SQLITE_STATIC)
               : sqlite3_bind_text(st, i, bytes.data(), n, SQLITE_STATIC)) == SQLITE_OK;
}

}  // namespace swarmindex
