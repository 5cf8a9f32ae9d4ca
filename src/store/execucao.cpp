/*
 * Keeps the run history: a row per run in execucao_local and its text lines in execucao_log,
 * joined by the run's id. IniciarExecucao inserts the row, the log and flag methods add to it
 * while it runs, and FinalizarExecucao, ForcarCancelada or InterromperExecucoes move it out of
 * "em_andamento". A run given a remote id by GuardarRemoto then shows up in RemotosPendentes until
 * RemotoConcluido clears that id. The statements run through withConn, which holds the store's
 * mutex for the length of one operation.
 */
#include <chrono>

#include "store/db.h"
#include "store/sql.h"

namespace velmarin::store {

using base::Result;
using detail::Conn;
using detail::Stmt;

namespace {

// History older than this is pruned whenever a run starts.
constexpr std::chrono::seconds kRetencaoHistorico{90 * 24 * 60 * 60};
constexpr int kLimitePadrao = 50;
constexpr int kLimiteMaximo = 500;

constexpr const char* kErroForcada = "cancelada pelo usuário";
constexpr const char* kErroInterrompida = "execução interrompida (serviço ou PC desligado)";

// The order must match the column indexes 0 to 7 in readExecucao, which decodes both the list and
// the single-run query.
constexpr const char* kColunasExecucao = "id, chave, nome, origem, status, erro, inicio, fim";

// A NULL column comes back from text() as an empty string, so absent and empty values look the
// same in the record.
store::Execucao readExecucao(const Stmt& row) {
  return store::Execucao{
      .ID = row.text(0),
      .Chave = row.text(1),
      .Nome = row.text(2),
      .Origem = row.text(3),
      .Status = row.text(4),
      .Erro = row.text(5),
      .Inicio = row.text(6),
      .Fim = row.text(7),
  };
}

LinhaLog readLinha(const Stmt& row) { return LinhaLog{.Hora = row.text(0), .Texto = row.text(1)}; }

std::string agoraLocal() { return base::rfc3339Local(std::chrono::system_clock::now()); }

// Runs a statement that returns nothing, for the operations whose result is just success.
template <typename... A>
Result<> execOn(DB::Impl* impl, std::string_view sql, const A&... args) {
  // The count of changed rows is dropped here, so an UPDATE whose id or status matches nothing
  // still reports success.
  return detail::withConn(impl, [&](Conn& c) -> Result<> {
    VB_TRY(c.exec(sql, args...));
    return {};
  });
}

}  // namespace

Result<> DB::IniciarExecucao(const store::Execucao& e) {
  const auto now = std::chrono::system_clock::now();
  VB_TRY(execOn(impl_.get(),
                "INSERT INTO execucao_local (id, chave, nome, origem, status, inicio) VALUES (?, ?, ?, ?, ?, ?)", e.ID,
                e.Chave, e.Nome, e.Origem, e.Status.empty() ? std::string(kEmAndamento) : e.Status,
                e.Inicio.empty() ? base::rfc3339Local(now) : e.Inicio));
  // Runs after the insert has committed and released the mutex; that mutex is not recursive, so
  // nesting this call inside the first operation would deadlock. A failed prune is returned as
  // this call's error even though the run is already stored.
  return limparExecucoes(now - kRetencaoHistorico);
}

Result<> DB::limparExecucoes(base::SysTime corte) {
  // The cut-off is written in the same text form as the stored starts, because the queries compare
  // inicio as text.
  const std::string limite = base::rfc3339Local(corte);
  return detail::withConn(impl_.get(), [&](Conn& c) {
    return c.transaction([&]() -> Result<> {
      // Lines go first: the subquery finds them through their runs, which the second DELETE
      // removes.
      VB_TRY(c.exec("DELETE FROM execucao_log WHERE execucao_id IN (SELECT id FROM execucao_local WHERE inicio < ?)",
                    limite));
      VB_TRY(c.exec("DELETE FROM execucao_local WHERE inicio < ?", limite));
      return {};
    });
  });
}

Result<> DB::LogExecucao(std::string_view id, std::string_view hora, std::string_view texto) {
  return execOn(impl_.get(), "INSERT INTO execucao_log (execucao_id, hora, texto) VALUES (?, ?, ?)", id, hora, texto);
}

Result<> DB::LogExecucoes(std::string_view id, std::span<const LinhaLog> linhas) {
  // Returns before the store is touched, so an empty list succeeds without taking the write lock.
  if (linhas.empty()) return {};
  return detail::withConn(impl_.get(), [&](Conn& c) {
    return c.transaction([&]() -> Result<> {
      for (const LinhaLog& l : linhas) {
        // Insertion order matters, since Execucao later sorts the lines by the log's own id, not
        // by hora.
        VB_TRY(c.exec("INSERT INTO execucao_log (execucao_id, hora, texto) VALUES (?, ?, ?)", id, l.Hora, l.Texto));
      }
      return {};
    });
  });
}

// Matches by id alone, so it replaces whatever status, error and end time the row already holds.
Result<> DB::FinalizarExecucao(std::string_view id, std::string_view status, std::string_view erro) {
  return execOn(impl_.get(), "UPDATE execucao_local SET status = ?, erro = ?, fim = ? WHERE id = ?", status, erro,
                agoraLocal(), id);
}

Result<> DB::GuardarRemoto(std::string_view id, std::string_view remotoID, std::string_view remotoArquivo) {
  return execOn(impl_.get(), "UPDATE execucao_local SET remoto_id = ?, remoto_arquivo = ? WHERE id = ?", remotoID,
                remotoArquivo, id);
}

Result<> DB::RemotoConcluido(std::string_view id) {
  // An empty remoto_id is what takes the run off the RemotosPendentes list.
  return execOn(impl_.get(), "UPDATE execucao_local SET remoto_id = '', remoto_arquivo = '' WHERE id = ?", id);
}

Result<> DB::GuardarConfirmacao(std::string_view id) {
  return execOn(impl_.get(), "UPDATE execucao_local SET confirmado = 1 WHERE id = ?", id);
}

// A run with a remote id stays hidden while "em_andamento", because its final status is not known
// yet.
Result<std::vector<RemotoPendente>> DB::RemotosPendentes() {
  return detail::withConn(impl_.get(), [](Conn& c) {
    return c.queryAll(
        "SELECT id, remoto_id, remoto_arquivo, status, erro, confirmado FROM execucao_local "
        "WHERE remoto_id <> '' AND status <> ? ORDER BY rowid",
        [](const Stmt& row) {
          return RemotoPendente{.ID = row.text(0),
                                .RemotoID = row.text(1),
                                .RemotoArquivo = row.text(2),
                                .Status = row.text(3),
                                .Erro = row.text(4),
                                .Confirmado = row.integer(5) == 1};
        },
        kEmAndamento);
  });
}

Result<> DB::PedirCancelamento(std::string_view id) {
  // Only sets a flag; the status changes when something else ends the run, and CancelamentoPedido
  // is how the flag is read.
  return execOn(impl_.get(), "UPDATE execucao_local SET cancelar = 1 WHERE id = ? AND status = ?", id, kEmAndamento);
}

Result<bool> DB::CancelamentoPedido(std::string_view id) {
  return detail::withConn(impl_.get(), [&](Conn& c) -> Result<bool> {
    VB_TRY_ASSIGN(Stmt row, c.queryRow("SELECT cancelar FROM execucao_local WHERE id = ?", id));
    return row.integer(0) == 1;
  });
}

// The status test sits in the same UPDATE as the change, so a run that ended on its own first
// keeps its real outcome.
Result<> DB::ForcarCancelada(std::string_view id) {
  return execOn(impl_.get(), "UPDATE execucao_local SET status = ?, erro = ?, fim = ? WHERE id = ? AND status = ?",
                kCancelada, kErroForcada, agoraLocal(), id, kEmAndamento);
}

// There is no id filter, so call it only when no run is truly in progress. The five parameters
// bind in textual order. With confirmado = 1 a run ends "ok" with an empty erro; with 0 it ends
// "falhou" with the interruption text.
Result<> DB::InterromperExecucoes() {
  // A run stopped after the portal confirmed its file did deliver it; only its
  // conclusion is missing, which the pending notice still carries.
  return execOn(impl_.get(),
                "UPDATE execucao_local SET status = CASE WHEN confirmado = 1 THEN ? ELSE ? END, "
                "erro = CASE WHEN confirmado = 1 THEN '' ELSE ? END, fim = ? WHERE status = ?",
                kOk, kFalhou, kErroInterrompida, agoraLocal(), kEmAndamento);
}

Result<bool> DB::ExcluirExecucao(std::string_view id) {
  bool excluida = false;
  VB_TRY(detail::withConn(impl_.get(), [&](Conn& c) {
    // The run and its lines go together, so a failure leaves no orphan lines behind.
    return c.transaction([&]() -> Result<> {
      // The run is deleted before its lines because the change count decides the rest: a running
      // or unknown id gives 0 and its lines stay.
      VB_TRY_ASSIGN(int apagadas, c.exec("DELETE FROM execucao_local WHERE id = ? AND status <> ?", id, kEmAndamento));
      excluida = apagadas > 0;
      if (excluida) VB_TRY(c.exec("DELETE FROM execucao_log WHERE execucao_id = ?", id));
      return {};
    });
  }));
  // Reached only after the commit succeeded; a failure has already returned through VB_TRY.
  return excluida;
}

Result<std::vector<store::Execucao>> DB::ListExecucoes(std::string_view chave, int limite) {
  // For example, 0 and 501 both become 50, while 500 is kept.
  if (limite < 1 || limite > kLimiteMaximo) limite = kLimitePadrao;
  const std::string base = std::string("SELECT ") + kColunasExecucao + " FROM execucao_local ";
  return detail::withConn(impl_.get(), [&](Conn& c) {
    if (chave.empty()) return c.queryAll(base + "ORDER BY inicio DESC LIMIT ?", readExecucao, limite);
    return c.queryAll(base + "WHERE chave = ? ORDER BY inicio DESC LIMIT ?", readExecucao, chave, limite);
  });
}

Result<std::pair<store::Execucao, std::vector<LinhaLog>>> DB::Execucao(std::string_view id) {
  return detail::withConn(impl_.get(), [&](Conn& c) -> Result<std::pair<store::Execucao, std::vector<LinhaLog>>> {
    VB_TRY_ASSIGN(Stmt row,
                  c.queryRow(std::string("SELECT ") + kColunasExecucao + " FROM execucao_local WHERE id = ?", id));
    store::Execucao execucao = readExecucao(row);
    // The inner query takes the newest 300 lines and the outer one turns them back to oldest
    // first: with ids 1 to 1000, the result is 701 to 1000 in rising order.
    auto linhas = c.queryAll(
        "SELECT hora, texto FROM (SELECT id, hora, texto FROM execucao_log "
        "WHERE execucao_id = ? ORDER BY id DESC LIMIT 300) ORDER BY id",
        readLinha, id);
    // The run is not lost with its lines: the caller still shows it.
    if (!linhas) return base::fail(base::Error::WithPayload(linhas.error().text(), std::move(execucao)));
    return std::pair{std::move(execucao), std::move(*linhas)};
  });
}

// dia is bound twice, for its length and for the comparison: "2024-05-10" is matched against the
// first 10 characters of inicio. A failure at 08:00 followed by a manual run at 09:00 is not
// listed, whatever the second result, because only the latest manual start counts. A later "ok"
// run of any origin also clears the key.
Result<std::vector<std::string>> DB::ManuaisComErro(std::string_view dia) {
  return detail::withConn(impl_.get(), [&](Conn& c) {
    // The day is compared as an exact prefix of the start text.
    return c.queryAll(
        "SELECT e.chave FROM execucao_local e "
        "WHERE e.origem = 'manual' AND e.status = 'falhou' AND substr(e.inicio, 1, length(?)) = ? "
        "AND e.inicio = (SELECT MAX(m.inicio) FROM execucao_local m WHERE m.chave = e.chave AND m.origem = 'manual') "
        "AND NOT EXISTS (SELECT 1 FROM execucao_local o WHERE o.chave = e.chave AND o.status = 'ok' "
        "AND o.inicio > e.inicio) ORDER BY e.rowid",
        [](const Stmt& row) { return row.text(0); }, dia, dia);
  });
}

}  // namespace velmarin::store
