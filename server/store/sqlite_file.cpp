#include "server/store/sqlite_file.hpp"

#include <sqlite3.h>

namespace wurlix::server {

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

void exec_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite_error(db);
    sqlite3_free(error);
    throw StoreError(message);
  }
}

FileOwner owner_of(sqlite3* db, int application_id) {
  Statement id(db, "PRAGMA application_id");
  id.step();
  if (id.column_int(0) == application_id) return FileOwner::ours;
  Statement objects(db, "SELECT count(*) FROM sqlite_master");
  objects.step();
  return id.column_int(0) == 0 && objects.column_int(0) == 0 ? FileOwner::empty : FileOwner::foreign;
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
    throw StoreError(std::string("cannot prepare statement: ") + sqlite_error(db));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw StoreError(sqlite_error(db_));
}

void Statement::bind(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    throw StoreError(sqlite_error(db_));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string message = sqlite_error(db_);
  const int primary = sqlite3_extended_errcode(db_) & 0xff;
  sqlite3_reset(stmt_);
  const bool refused = primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG;
  throw StoreError(message, refused ? StoreFault::refused : StoreFault::unavailable);
}

long long Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, index)) : std::string();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

}  // namespace wurlix::server
