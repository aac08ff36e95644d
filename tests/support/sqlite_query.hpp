#pragma once

// Reads one number from an SQLite file as another program would, for tests
// that look into highscore and queue files. The test links SQLite itself.

#include <sqlite3.h>

#include <string>

namespace wurlix::test {

// The first column of the first row of `sql`, or -1 when it cannot be read.
inline long long sqlite_query_int(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  long long value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

}  // namespace wurlix::test
