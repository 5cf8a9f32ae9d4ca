/*
 * Stores the routines set up on this machine, the portal's copy of them, the backup folder and the
 * last day marked for a routine, in four tables of the local database. The methods hand a lambda
 * to withConn, which supplies the connection, and the two that rewrite a whole list also run
 * inside a transaction. The three routine tables have chave as their primary key, and the folder
 * sits in a table of a single row.
 */
#include <chrono>

#include "store/db.h"
#include "store/sql.h"

namespace velmarin::store {

using base::Result;
using detail::Conn;
using detail::Stmt;

namespace {

// Reads by position, so the indexes 0 to 10 must follow the SELECT list in ListConfig; a column
// added in the middle there shifts those after it.
ConfigLocal readConfig(const Stmt& row) {
  return ConfigLocal{
      .Chave = row.text(0),
      .Tipo = row.text(1),
      .Nome = row.text(2),
      .Horario = row.text(3),
      .QuantidadeArquivos = row.integer(4),
      .RetencaoDias = row.integer(5),
      .Ativo = row.integer(6) != 0,
      .Motor = row.text(7),
      .ConfigJSON = row.text(8),
      .Senha = row.blob(9),
      .Ordem = row.integer(10),
  };
}

// "DELETE … WHERE chave NOT IN (?, ?, …)" with one placeholder per key.
Result<> deleteOtherKeys(Conn& c, const std::vector<ConfigLocal>& keep) {
  // Needs at least one key: the first placeholder is written in any case, and left unbound it
  // would be NULL, for which NOT IN matches no row. Three keys give "(?, ?, ?)".
  std::string sql = "DELETE FROM rotina_local WHERE chave NOT IN (?";
  for (std::size_t i = 1; i < keep.size(); ++i) sql += ", ?";
  sql += ")";
  VB_TRY_ASSIGN(Stmt st, c.prepare(sql));
  for (const ConfigLocal& r : keep) st.bind(r.Chave);
  return st.run();
}

}  // namespace

Result<std::string> DB::Pasta() {
  return detail::withConn(impl_.get(), [](Conn& c) -> Result<std::string> {
    // Migration step 5 inserts row 1 with an empty folder, so a folder not yet set reads as "" and
    // SetPasta has a row to update.
    VB_TRY_ASSIGN(Stmt row, c.queryRow("SELECT pasta FROM config_maquina WHERE id = 1"));
    return row.text(0);
  });
}

Result<> DB::SetPasta(std::string_view pasta) {
  return detail::withConn(impl_.get(), [&](Conn& c) -> Result<> {
    VB_TRY(c.exec("UPDATE config_maquina SET pasta = ? WHERE id = 1", pasta));
    return {};
  });
}

Result<std::vector<ConfigLocal>> DB::ListConfig() {
  return detail::withConn(impl_.get(), [](Conn& c) {
    return c.queryAll(
        "SELECT chave, tipo, nome, horario, quantidade_arquivos, retencao_dias, ativo, motor, config_json, "
        "senha_dpapi, ordem FROM rotina_local ORDER BY ordem, nome",
        readConfig);
  });
}

Result<> DB::SaveConfig(const std::vector<ConfigLocal>& rotinas) {
  return detail::withConn(impl_.get(), [&](Conn& c) {
    return c.transaction([&]() -> Result<> {
      if (rotinas.empty()) {
        VB_TRY(c.exec("DELETE FROM rotina_local"));
      } else {
        // With A and B stored, saving A and C removes B, updates A in place and inserts C.
        // Clearing the table first would lose A's stored password before the upsert could keep it.
        VB_TRY(deleteOtherKeys(c, rotinas));
      }
      const std::string now = base::rfc3339UTC(std::chrono::system_clock::now());
      // The position in the list becomes the stored order; r.Ordem is not read.
      std::int64_t ordem = 0;
      for (const ConfigLocal& r : rotinas) {
        // A routine saved without a password keeps the one already stored.
        VB_TRY(c.exec(
            "INSERT INTO rotina_local (chave, tipo, nome, horario, quantidade_arquivos, retencao_dias, ativo, motor, "
            "config_json, senha_dpapi, ordem, atualizado_em) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (chave) DO UPDATE SET tipo = excluded.tipo, nome = excluded.nome, "
            "horario = excluded.horario, quantidade_arquivos = excluded.quantidade_arquivos, "
            "retencao_dias = excluded.retencao_dias, ativo = excluded.ativo, motor = excluded.motor, "
            "config_json = excluded.config_json, "
            "senha_dpapi = COALESCE(excluded.senha_dpapi, rotina_local.senha_dpapi), "
            "ordem = excluded.ordem, atualizado_em = excluded.atualizado_em",
            r.Chave, r.Tipo, r.Nome, r.Horario, r.QuantidadeArquivos, r.RetencaoDias, r.Ativo, r.Motor,
            r.ConfigJSON.empty() ? std::string("{}") : r.ConfigJSON, r.Senha, ordem++, now));
      }
      return {};
    });
  });
}

Result<> DB::ReplaceRotinas(const std::vector<RotinaLocal>& rotinas) {
  return detail::withConn(impl_.get(), [&](Conn& c) {
    return c.transaction([&]() -> Result<> {
      // The whole copy is replaced, so an empty list leaves the table empty. The INSERT has no
      // conflict clause: a key given twice fails on the primary key.
      VB_TRY(c.exec("DELETE FROM rotina_remota"));
      for (const RotinaLocal& r : rotinas) {
        VB_TRY(c.exec(
            "INSERT INTO rotina_remota (chave, remote_id, tipo, nome, horario, quantidade_arquivos, retencao_dias, "
            "ativo) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            r.Chave, r.RemoteID, r.Tipo, r.Nome, r.Horario, r.QuantidadeArquivos, r.RetencaoDias, r.Ativo));
      }
      return {};
    });
  });
}

Result<std::string> DB::RemoteID(std::string_view chave) {
  return detail::withConn(impl_.get(), [&](Conn& c) -> Result<std::string> {
    VB_TRY_ASSIGN(Stmt row, c.queryRow("SELECT remote_id FROM rotina_remota WHERE chave = ?", chave));
    return row.text(0);
  });
}

// There is one row per chave, so marking a new day overwrites the previous one. The time stamp is
// local, unlike the UTC one SaveConfig writes.
Result<> DB::MarcarDia(std::string_view chave, std::string_view dia, std::string_view status) {
  return detail::withConn(impl_.get(), [&](Conn& c) -> Result<> {
    VB_TRY(
        c.exec("INSERT INTO rotina_agenda (chave, dia, status, executado_em) VALUES (?, ?, ?, ?) "
               "ON CONFLICT (chave) DO UPDATE SET dia = excluded.dia, status = excluded.status, "
               "executado_em = excluded.executado_em",
               chave, dia, status, base::rfc3339Local(std::chrono::system_clock::now())));
    return {};
  });
}

Result<std::string> DB::AgendaStatus(std::string_view chave, std::string_view dia) {
  return detail::withConn(impl_.get(), [&](Conn& c) -> Result<std::string> {
    auto row = c.queryRow("SELECT status FROM rotina_agenda WHERE chave = ? AND dia = ?", chave, dia);
    if (!row) {
      // No row means the routine was not marked for that day, or has since been marked for
      // another; both give "" and no error.
      if (base::is(row.error(), ErrNoRows)) return std::string();
      return base::fail(row.error());
    }
    return row->text(0);
  });
}

}  // namespace velmarin::store
