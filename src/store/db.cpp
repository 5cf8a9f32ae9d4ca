/*
 * Opens the local SQLite database, brings its schema up to date and keeps the state of the backup
 * in a single row. Open makes the folder, opens the file, hands the handle to a DB object and
 * migrates before returning it, so callers get either an error or a database at the last schema
 * step or beyond. Migration compares the version recorded in schema_info with a fixed list of
 * steps and runs the newer ones. Later reads and writes reach the connection through withConn,
 * while Close takes the mutex in Impl before it ends the connection.
 */
#include "store/db.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/folders.h"
#include "platform/path.h"
#include "store/sql.h"

namespace velmarin::store {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::Result;
using detail::Conn;
using detail::Stmt;

const Error ErrNoRows = Error::Sentinel("nenhum registro encontrado");
const Error ErrFechado = Error::Sentinel("banco local fechado");

namespace {

constexpr const char* kDatabaseFile = "velmarin_backup.db";

// One statement of a migration step; an empty prefix returns its failure unchanged.
struct MigrationStatement {
  const char* sql;
  // Must not be null, since runStep looks at its first character; "" stands for no prefix.
  const char* prefix;
  bool bindsNow = false;  // takes the step's time stamp as its only parameter
};

// Steps must stay in ascending order: migrate takes the last element's version as its target and
// runs the list from front to back. A step already recorded in a database is not run there again,
// so a schema change needs a new step at the end.
struct MigrationStep {
  int version;
  std::vector<MigrationStatement> statements;
};

// The schema's history; a database runs every step above its recorded version.
const std::vector<MigrationStep>& migrationSteps() {
  // Numbering starts at 2: a new file, at version 0, runs the whole list, and a file at 6 runs 7,
  // 8 and 9. Step 4 drops rotina_remota because step 3 keyed it by tipo, and CREATE TABLE IF NOT
  // EXISTS would leave that table as it is.
  static const std::vector<MigrationStep> steps = {
      {2,
       {{"CREATE TABLE IF NOT EXISTS backup_state (id INTEGER PRIMARY KEY CHECK (id = 1), state TEXT NOT NULL, "
         "message TEXT NOT NULL DEFAULT '', updated_at DATETIME NOT NULL)",
         "criar backup_state"},
        {"INSERT INTO backup_state (id, state, message, updated_at) "
         "SELECT 1, 'idle', '', ? WHERE NOT EXISTS (SELECT 1 FROM backup_state)",
         "gravar estado inicial do backup", true}}},
      {3,
       {{"CREATE TABLE IF NOT EXISTS rotina_remota (tipo TEXT PRIMARY KEY, remote_id TEXT NOT NULL, "
         "nome TEXT NOT NULL, horario TEXT NOT NULL, quantidade_arquivos INTEGER NOT NULL, "
         "retencao_dias INTEGER NOT NULL, ativo INTEGER NOT NULL)",
         "criar rotina_remota"}}},
      {4,
       {{"DROP TABLE IF EXISTS rotina_remota", "recriar rotina_remota"},
        {"CREATE TABLE IF NOT EXISTS rotina_remota (chave TEXT PRIMARY KEY, remote_id TEXT NOT NULL, "
         "tipo TEXT NOT NULL, nome TEXT NOT NULL, horario TEXT NOT NULL, quantidade_arquivos INTEGER NOT NULL, "
         "retencao_dias INTEGER NOT NULL, ativo INTEGER NOT NULL)",
         "criar rotina_remota"},
        {"CREATE TABLE rotina_local (chave TEXT PRIMARY KEY, tipo TEXT NOT NULL, nome TEXT NOT NULL, "
         "horario TEXT NOT NULL, quantidade_arquivos INTEGER NOT NULL, retencao_dias INTEGER NOT NULL, "
         "ativo INTEGER NOT NULL, motor TEXT NOT NULL DEFAULT '', config_json TEXT NOT NULL DEFAULT '{}', "
         "senha_dpapi BLOB, ordem INTEGER NOT NULL DEFAULT 0, atualizado_em TEXT NOT NULL)",
         "criar rotina_local"}}},
      {5,
       {{"CREATE TABLE IF NOT EXISTS config_maquina (id INTEGER PRIMARY KEY CHECK (id = 1), "
         "pasta TEXT NOT NULL DEFAULT '')",
         "criar config_maquina"},
        {"INSERT OR IGNORE INTO config_maquina (id, pasta) VALUES (1, '')", ""},
        {"CREATE TABLE IF NOT EXISTS rotina_agenda (chave TEXT PRIMARY KEY, dia TEXT NOT NULL, "
         "status TEXT NOT NULL, executado_em TEXT NOT NULL)",
         "criar rotina_agenda"}}},
      {6,
       {{"CREATE TABLE IF NOT EXISTS execucao_local (id TEXT PRIMARY KEY, chave TEXT NOT NULL, nome TEXT NOT NULL, "
         "origem TEXT NOT NULL, status TEXT NOT NULL, erro TEXT NOT NULL DEFAULT '', inicio TEXT NOT NULL, "
         "fim TEXT NOT NULL DEFAULT '')",
         "criar execucao_local"},
        {"CREATE INDEX IF NOT EXISTS idx_execucao_local_inicio ON execucao_local (inicio)", ""},
        {"CREATE TABLE IF NOT EXISTS execucao_log (id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "execucao_id TEXT NOT NULL, hora TEXT NOT NULL, texto TEXT NOT NULL)",
         "criar execucao_log"},
        {"CREATE INDEX IF NOT EXISTS idx_execucao_log_exec ON execucao_log (execucao_id, id)", ""}}},
      {7, {{"ALTER TABLE execucao_local ADD COLUMN cancelar INTEGER NOT NULL DEFAULT 0", "adicionar cancelar"}}},
      {8,
       {{"ALTER TABLE execucao_local ADD COLUMN remoto_id TEXT NOT NULL DEFAULT ''", "adicionar coluna remota"},
        {"ALTER TABLE execucao_local ADD COLUMN remoto_arquivo TEXT NOT NULL DEFAULT ''", "adicionar coluna remota"}}},
      // Set once the portal confirmed the run's file, so that a run stopped before its
      // end is still known to have delivered it.
      {9, {{"ALTER TABLE execucao_local ADD COLUMN confirmado INTEGER NOT NULL DEFAULT 0", "adicionar confirmado"}}},
  };
  return steps;
}

Result<std::int64_t> schemaVersion(Conn& c) {
  // MAX over an empty table still yields one row, holding NULL; COALESCE turns it into 0, so a new
  // file counts as older than every step.
  VB_TRY_ASSIGN(Stmt row, c.queryRow("SELECT COALESCE(MAX(version), 0) FROM schema_info"));
  return row.integer(0);
}

Result<> runStep(Conn& c, const MigrationStep& step, const std::string& now) {
  for (const MigrationStatement& st : step.statements) {
    auto done = st.bindsNow ? c.exec(st.sql, now) : c.exec(st.sql);
    if (!done) return fail(*st.prefix ? base::wrap(st.prefix, done.error()) : done.error());
  }
  // Adds a row per step, which is why schemaVersion takes the maximum. It comes after the step's
  // statements, so a failed step is not recorded.
  auto recorded = c.exec("INSERT INTO schema_info (version, updated_at) VALUES (?, ?)", step.version, now);
  if (!recorded) return fail(base::wrap("gravar versão do schema", recorded.error()));
  return {};
}

// Brings the schema to the last version. The steps run in one write
// transaction that re-reads the version, so two processes opening a new file
// at the same moment do not both apply them; an up-to-date file is only read.
Result<> migrate(Conn& c) {
  const std::string now = base::rfc3339UTC(std::chrono::system_clock::now());
  // Must come before the first version check, which selects from this table.
  auto created =
      c.exec("CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL, updated_at DATETIME NOT NULL)");
  if (!created) return fail(base::wrap("criar schema_info", created.error()));

  const int last = migrationSteps().back().version;
  VB_TRY_ASSIGN(std::int64_t version, schemaVersion(c));
  // A file with a higher version than the last step here also returns at this point, with its
  // tables left alone.
  if (version >= last) return {};
  return c.transaction([&]() -> Result<> {
    // Two processes may both have read 0 above; the second to get the transaction then reads 9
    // here and runs nothing. Otherwise it would repeat CREATE TABLE rotina_local and the ALTER
    // TABLE steps, which fail when run twice.
    VB_TRY_ASSIGN(std::int64_t current, schemaVersion(c));
    for (const MigrationStep& step : migrationSteps()) {
      if (current < step.version) VB_TRY(runStep(c, step, now));
    }
    return {};
  });
}

// Checks that the connection answers.
Result<> ping(Conn& c) {
  VB_TRY(c.exec("SELECT 1"));
  return {};
}

// Takes the connection as a parameter so that Status can call it among its own reads, inside one
// withConn.
Result<std::pair<std::string, std::string>> readBackupState(Conn& c) {
  VB_TRY_ASSIGN(Stmt row, c.queryRow("SELECT state, message FROM backup_state WHERE id = 1"));
  return std::pair{row.text(0), row.text(1)};
}

}  // namespace

Result<fs::path> DefaultPath() {
  VB_TRY_ASSIGN(fs::path dir, platform::DataDir());
  return dir / kDatabaseFile;
}

Result<DB> Open(const fs::path& path) {
  // SQLite creates a missing file but not its folders.
  auto made = platform::MakeFolders(path.parent_path());
  if (!made) return fail(base::wrap("criar pasta do banco", made.error()));

  // SQLite takes file names as UTF-8 on every system.
  const std::string name = platform::toUtf8(path);
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when the open fails. The error is read from it before it
    // is closed; without a handle only the code is left to build one from.
    Error err = handle ? detail::sqliteError(handle) : detail::sqliteError(nullptr, rc);
    sqlite3_close_v2(handle);
    return fail(err);
  }
  auto impl = std::make_unique<DB::Impl>();
  impl->db = handle;
  impl->path = name;
  DB db(std::move(impl));  // closes the connection on every failure below

  // The open call made the connection: nothing reads the file before the schema step, so a
  // file that is not a database fails there, with that step's text, whatever SQLite's
  // version (newer ones read the file's header to run even "SELECT 1").
  auto ready = detail::withConn(db.impl_.get(), [](Conn& c) -> Result<> {
    // Set before migrate, so that a lock held by another process is waited for, up to 5 seconds,
    // instead of failing the statement at once.
    VB_TRY(c.exec("PRAGMA busy_timeout = 5000"));
    return migrate(c);
  });
  if (!ready) return fail(ready.error());
  return db;
}

DB::DB() = default;
DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() { Close(); }
// Leaves the source without an Impl, so the Close in its destructor does nothing.
DB::DB(DB&&) noexcept = default;

DB& DB::operator=(DB&& other) noexcept {
  // Without this test, assigning an object to itself would close the connection it is meant to
  // keep.
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void DB::Close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  sqlite3_close_v2(impl_->db);
  // Impl itself stays, so Path still answers after closing, and a second Close passes null to
  // sqlite3_close_v2, which does nothing.
  impl_->db = nullptr;
}

std::string DB::Path() const { return impl_ ? impl_->path : std::string(); }

store::Status DB::Status() {
  store::Status s;
  s.Status = "erro";
  s.Path = Path();
  auto read = detail::withConn(impl_.get(), [&](Conn& c) -> Result<> {
    VB_TRY(ping(c));
    VB_TRY_ASSIGN(Stmt version, c.queryRow("SELECT version FROM schema_info ORDER BY version DESC LIMIT 1"));
    VB_TRY_ASSIGN(auto state, readBackupState(c));
    // Filled in only after the three reads have succeeded: if one fails, the result keeps "erro"
    // from above, with the path and the error text but no half-read state.
    s.Status = "conectado";
    s.SchemaVersion = version.integer(0);
    s.Backup = std::move(state.first);
    s.BackupMessage = std::move(state.second);
    return {};
  });
  if (!read) s.Error = read.error().text();
  return s;
}

Result<> DB::SetBackupState(std::string_view state, std::string_view message) {
  static constexpr std::array<std::string_view, 3> kStates = {kIdle, kRunning, kError};
  // The column accepts any text, so this check is what keeps an unknown state out of the row.
  if (std::find(kStates.begin(), kStates.end(), state) == kStates.end()) {
    return fail("estado de backup inválido: " + std::string(state));
  }
  return detail::withConn(impl_.get(), [&](Conn& c) -> Result<> {
    // Relies on row 1, which migration step 2 inserts; an UPDATE without it would change nothing
    // and still succeed.
    VB_TRY(c.exec("UPDATE backup_state SET state = ?, message = ?, updated_at = ? WHERE id = 1", state, message,
                  base::rfc3339UTC(std::chrono::system_clock::now())));
    return {};
  });
}

Result<std::pair<std::string, std::string>> DB::backupState() {
  return detail::withConn(impl_.get(), [](Conn& c) { return readBackupState(c); });
}

Result<std::string> DB::BackupState() {
  VB_TRY_ASSIGN(auto state, backupState());
  return std::move(state.first);
}

}  // namespace velmarin::store
