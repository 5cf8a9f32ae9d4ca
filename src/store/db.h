#pragma once

// The local store: one SQLite file in the machine's data folder, shared by the
// service and the desktop processes. A DB owns one connection, guarded by its
// own mutex, so every statement issued through one DB runs after the other;
// several DBs (in one process or in several) coordinate through SQLite's file
// locks and a 5-second busy wait.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/config.h"
#include "store/execucao.h"

namespace velmarin::store {

// "No rows": the identity of a lookup that found nothing.
extern const base::Error ErrNoRows;
// Any operation on a store that was closed (or never opened).
extern const base::Error ErrFechado;

// Payload of every error that comes from SQLite, for callers that need the code
// (SQLITE_BUSY when another process held the file beyond the busy wait, say).
struct SqliteError {
  int code = 0;      // primary result code
  int extended = 0;  // extended result code
};

// Backup states of the shared backup_state row.
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kError = "error";

// The database file in the data folder (platform::DataDir).
[[nodiscard]] base::Result<std::filesystem::path> DefaultPath();

// The store's health snapshot for the local status API.
struct Status {
  std::string Status{};  // "conectado" or "erro"
  std::string Path{};
  std::int64_t SchemaVersion = 0;
  std::string Backup{};
  std::string BackupMessage{};
  std::string Error{};  // the failure text when Status is "erro"
};

class DB;
// Opens (creating when missing) the database at path and brings its schema to the last version.
[[nodiscard]] base::Result<DB> Open(const std::filesystem::path& path);

class DB {
 public:
  DB();  // a closed store
  ~DB();
  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection; closing a closed store does nothing.
  void Close();
  [[nodiscard]] std::string Path() const;

  // Always a record; Status is "erro" with the failure in Error when something could not be read.
  [[nodiscard]] store::Status Status();
  // state must be "idle", "running" or "error".
  [[nodiscard]] base::Result<> SetBackupState(std::string_view state, std::string_view message);
  // (state, message) of the shared row.
  [[nodiscard]] base::Result<std::pair<std::string, std::string>> backupState();
  [[nodiscard]] base::Result<std::string> BackupState();

  // Routine configuration.
  [[nodiscard]] base::Result<std::string> Pasta();
  [[nodiscard]] base::Result<> SetPasta(std::string_view pasta);
  [[nodiscard]] base::Result<std::vector<ConfigLocal>> ListConfig();
  // Replaces the local routines by the list, all or nothing; an empty Senha keeps a stored password.
  [[nodiscard]] base::Result<> SaveConfig(const std::vector<ConfigLocal>& rotinas);
  // Replaces the portal's copy of the routines by the list, all or nothing.
  [[nodiscard]] base::Result<> ReplaceRotinas(const std::vector<RotinaLocal>& rotinas);
  // ErrNoRows when the portal copy has no routine with that key.
  [[nodiscard]] base::Result<std::string> RemoteID(std::string_view chave);
  [[nodiscard]] base::Result<> MarcarDia(std::string_view chave, std::string_view dia, std::string_view status);
  // The status marked for that routine on that day, or empty.
  [[nodiscard]] base::Result<std::string> AgendaStatus(std::string_view chave, std::string_view dia);

  // Run history and logs.
  // Inserts the run (start now and "em_andamento" unless given), then prunes runs older than 90 days.
  [[nodiscard]] base::Result<> IniciarExecucao(const store::Execucao& e);
  [[nodiscard]] base::Result<> LogExecucao(std::string_view id, std::string_view hora, std::string_view texto);
  // Appends the lines in order, in one transaction: all of them or none.
  [[nodiscard]] base::Result<> LogExecucoes(std::string_view id, std::span<const LinhaLog> linhas);
  [[nodiscard]] base::Result<> FinalizarExecucao(std::string_view id, std::string_view status, std::string_view erro);
  [[nodiscard]] base::Result<> GuardarRemoto(std::string_view id, std::string_view remotoID,
                                             std::string_view remotoArquivo);
  [[nodiscard]] base::Result<> RemotoConcluido(std::string_view id);
  // Records that the portal confirmed the run's file: whatever stops the run from here
  // on, its delivery succeeded.
  [[nodiscard]] base::Result<> GuardarConfirmacao(std::string_view id);
  [[nodiscard]] base::Result<std::vector<RemotoPendente>> RemotosPendentes();
  // Raises the cancellation flag of a run that is still "em_andamento"; otherwise does nothing.
  [[nodiscard]] base::Result<> PedirCancelamento(std::string_view id);
  // ErrNoRows for an unknown run.
  [[nodiscard]] base::Result<bool> CancelamentoPedido(std::string_view id);
  [[nodiscard]] base::Result<> ForcarCancelada(std::string_view id);
  // Every run still "em_andamento" is over (the process that ran it is gone): "ok" when
  // its file had been confirmed, else "falhou".
  [[nodiscard]] base::Result<> InterromperExecucoes();
  // Deletes a finished run and its log lines; false when nothing was deleted.
  [[nodiscard]] base::Result<bool> ExcluirExecucao(std::string_view id);
  // Newest first; an empty key lists every routine; limits outside 1..500 become 50.
  [[nodiscard]] base::Result<std::vector<store::Execucao>> ListExecucoes(std::string_view chave, int limite);
  // The run and its last 300 log lines, oldest first; ErrNoRows for an unknown run. When the
  // run was read but its lines could not be, the error carries the run: base::as<Execucao>(error).
  [[nodiscard]] base::Result<std::pair<store::Execucao, std::vector<LinhaLog>>> Execucao(std::string_view id);
  // Keys of routines whose latest manual run started on that day failed with no later success.
  [[nodiscard]] base::Result<std::vector<std::string>> ManuaisComErro(std::string_view dia);
  // Deletes the runs (and their lines) that started before the cut-off.
  [[nodiscard]] base::Result<> limparExecucoes(base::SysTime corte);

  struct Impl;

 private:
  friend base::Result<DB> Open(const std::filesystem::path& path);
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmarin::store
