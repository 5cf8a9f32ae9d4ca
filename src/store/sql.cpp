/*
 * Carries a query from SQL text to C++ values: Conn::prepare compiles it into a Stmt that owns the
 * handle, bind fills the parameters from left to right, next steps through the rows, and the
 * column readers copy values out of the current row. Binding returns nothing; its first failure is
 * kept and surfaces at next.
 */
#include "store/sql.h"

namespace velmarin::store::detail {

base::Error sqliteError(sqlite3* db) { return sqliteError(db, sqlite3_extended_errcode(db)); }

base::Error sqliteError(sqlite3* db, int code) {
  // sqlite3_errmsg describes the last call on db; a code from elsewhere (a
  // binding failure, say) is described by its generic text.
  const bool current = db != nullptr && sqlite3_extended_errcode(db) == code;
  std::string text = current ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives 5
  // (SQLITE_BUSY).
  return base::Error::WithPayload(std::move(text), SqliteError{code & 0xff, code});
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

// The source is left with a null handle, which sqlite3_finalize ignores, so the statement is
// finalized once.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      nextParam_(other.nextParam_),
      bindRc_(other.bindRc_) {}

namespace {

int firstFailure(int kept, int rc) { return kept != SQLITE_OK ? kept : rc; }

}  // namespace

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
void Stmt::bind(std::string_view v) {
  // SQLite binds a null pointer as NULL; an empty text is still a text.
  int rc = sqlite3_bind_text64(stmt_, nextParam_++, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  bindRc_ = firstFailure(bindRc_, rc);
}

void Stmt::bind(std::int64_t v) { bindRc_ = firstFailure(bindRc_, sqlite3_bind_int64(stmt_, nextParam_++, v)); }

void Stmt::bind(std::span<const std::uint8_t> v) {
  int rc = v.empty() ? sqlite3_bind_null(stmt_, nextParam_++)
                     : sqlite3_bind_blob64(stmt_, nextParam_++, v.data(), v.size(), SQLITE_TRANSIENT);
  bindRc_ = firstFailure(bindRc_, rc);
}

base::Result<bool> Stmt::next() {
  // Stops before the first step, so a statement with a failed binding never runs.
  if (bindRc_ != SQLITE_OK) return base::fail(sqliteError(db_, bindRc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(sqliteError(db_));
}

base::Result<> Stmt::run() {
  for (;;) {
    VB_TRY_ASSIGN(bool row, next());
    if (!row) return {};
  }
}

std::string Stmt::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The byte count is read after the text call, so it measures the UTF-8 form and keeps embedded
  // zero bytes.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::vector<std::uint8_t> Stmt::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, col));
}

base::Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::fail(sqliteError(db_));
  }
  return Stmt(db_, stmt);
}

}  // namespace velmarin::store::detail
