/*
 * Runs SQL on its own SQLite connection and, except in tryExec, records an error as a test failure
 * without throwing, so the test carries on. Single values share one path: integer calls text, and
 * text calls column.
 */
#include "raw_db.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/path.h"

namespace velmarin::store::testing {

RawDB::RawDB(const std::filesystem::path& path) {
  if (sqlite3_open(platform::toUtf8(path).c_str(), &db_) != SQLITE_OK)
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  // A statement that meets a lock held by another connection, such as the store's, retries for up
  // to 5000 ms before it gives SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

RawDB::~RawDB() { sqlite3_close(db_); }

void RawDB::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err ? err : "?");
  }
  // On success err is still null, which sqlite3_free accepts.
  sqlite3_free(err);
}

int RawDB::tryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

std::vector<std::string> RawDB::column(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* v = sqlite3_column_text(st, 0);
    out.emplace_back(v ? reinterpret_cast<const char*>(v) : "<null>");
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  return out;
}

std::string RawDB::text(const std::string& sql) {
  auto rows = column(sql);
  if (rows.size() != 1) {
    ADD_FAILURE() << sql << ": " << rows.size() << " rows";
    return {};
  }
  return rows[0];
}

// A failed query gives an empty text, which strtoll turns into 0, so the recorded failure is what
// tells it from a real 0.
std::int64_t RawDB::integer(const std::string& sql) { return std::strtoll(text(sql).c_str(), nullptr, 10); }

}  // namespace velmarin::store::testing
