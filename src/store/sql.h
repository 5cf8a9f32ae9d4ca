#pragma once

// Small helpers over the SQLite C API for the store's own queries: prepared
// statements with bound parameters, one-row and all-rows reads, and
// all-or-nothing transactions. Internal to the store.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace velmarin::store::detail {

// The error SQLite reports for the last failed call on db, with its codes as payload.
[[nodiscard]] base::Error sqliteError(sqlite3* db);
[[nodiscard]] base::Error sqliteError(sqlite3* db, int code);

// One prepared statement; parameters are bound in order from 1.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(std::string_view v);
  void bind(const std::string& v) { bind(std::string_view(v)); }
  void bind(const char* v) { bind(std::string_view(v)); }
  void bind(std::int64_t v);
  void bind(int v) { bind(static_cast<std::int64_t>(v)); }
  void bind(bool v) { bind(static_cast<std::int64_t>(v ? 1 : 0)); }
  // An empty blob is bound as NULL.
  void bind(std::span<const std::uint8_t> v);
  void bind(const std::vector<std::uint8_t>& v) { bind(std::span<const std::uint8_t>(v)); }

  template <typename... A>
  void bindAll(const A&... args) {
    (bind(args), ...);
  }

  // Advances to the next row: true on a row, false when done.
  [[nodiscard]] base::Result<bool> next();
  // Runs the statement to its end.
  [[nodiscard]] base::Result<> run();

  [[nodiscard]] std::string text(int col) const;
  [[nodiscard]] std::int64_t integer(int col) const;
  [[nodiscard]] std::vector<std::uint8_t> blob(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int nextParam_ = 1;
  int bindRc_ = SQLITE_OK;  // the first binding failure, reported by next()
};

// The connection of an open store, used while its mutex is held.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}

  [[nodiscard]] base::Result<Stmt> prepare(std::string_view sql);

  // Runs a statement that returns no rows; the number of rows it changed.
  template <typename... A>
  [[nodiscard]] base::Result<int> exec(std::string_view sql, const A&... args) {
    VB_TRY_ASSIGN(Stmt st, prepare(sql));
    st.bindAll(args...);
    VB_TRY(st.run());
    return sqlite3_changes(db_);
  }

  // A statement positioned on its first row, or ErrNoRows.
  template <typename... A>
  [[nodiscard]] base::Result<Stmt> queryRow(std::string_view sql, const A&... args) {
    VB_TRY_ASSIGN(Stmt st, prepare(sql));
    st.bindAll(args...);
    VB_TRY_ASSIGN(bool row, st.next());
    if (!row) return base::fail(ErrNoRows);
    return st;
  }

  // Every row of a query, each turned into a T by read(stmt).
  template <typename Read, typename... A>
  [[nodiscard]] auto queryAll(std::string_view sql, Read read, const A&... args)
      -> base::Result<std::vector<std::invoke_result_t<Read, const Stmt&>>> {
    std::vector<std::invoke_result_t<Read, const Stmt&>> rows;
    VB_TRY_ASSIGN(Stmt st, prepare(sql));
    st.bindAll(args...);
    for (;;) {
      VB_TRY_ASSIGN(bool row, st.next());
      if (!row) return rows;
      rows.push_back(read(st));
    }
  }

  // Runs body inside a write transaction: committed when body succeeds, rolled back otherwise.
  template <typename Body>
  [[nodiscard]] base::Result<> transaction(Body&& body) {
    VB_TRY(exec("BEGIN IMMEDIATE"));
    base::Result<> result = body();
    if (result) {
      auto committed = exec("COMMIT");
      if (!committed) result = base::fail(committed.error());
    }
    if (!result) (void)exec("ROLLBACK");
    return result;
  }

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_;
};

}  // namespace velmarin::store::detail

namespace velmarin::store {

struct DB::Impl {
  std::mutex mu;
  sqlite3* db = nullptr;
  std::string path;

  // Runs op with the connection while holding the store's mutex; ErrFechado when closed.
  template <typename Op>
  auto with(Op&& op) -> decltype(op(std::declval<detail::Conn&>())) {
    std::lock_guard lock(mu);
    if (db == nullptr) return base::fail(ErrFechado);
    detail::Conn conn(db);
    return op(conn);
  }
};

namespace detail {

// Runs op on the store's connection; ErrFechado for a store without one.
template <typename Op>
auto withConn(DB::Impl* impl, Op&& op) -> decltype(op(std::declval<Conn&>())) {
  if (impl == nullptr) return base::fail(ErrFechado);
  return impl->with(std::forward<Op>(op));
}

}  // namespace detail

}  // namespace velmarin::store
