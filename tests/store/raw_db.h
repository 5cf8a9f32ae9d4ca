#pragma once

// A plain SQLite connection to a store's file, for tests that build older
// schemas, fill many rows at once or check what the store wrote.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmarin::store::testing {

class RawDB {
 public:
  explicit RawDB(const std::filesystem::path& path);
  ~RawDB();
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Runs one or more statements; fails the current test on an error.
  void exec(const std::string& sql);
  // Runs statements that may fail; the SQLite result code.
  [[nodiscard]] int tryExec(const std::string& sql);
  // The first column of every row of a query, as text (NULL as "<null>").
  [[nodiscard]] std::vector<std::string> column(const std::string& sql);
  // The single value of a one-row, one-column query.
  [[nodiscard]] std::string text(const std::string& sql);
  [[nodiscard]] std::int64_t integer(const std::string& sql);

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace velmarin::store::testing
