#pragma once

// JSON forms of the store's records, as the panel page and the status API read
// them: members in a fixed order, empty optional texts left out.

#include "store/db.h"
#include "store/execucao.h"

namespace velmarin::store {

template <typename Json>
void to_json(Json& j, const Execucao& e) {
  j = Json::object();
  j["id"] = e.ID;
  j["chave"] = e.Chave;
  j["nome"] = e.Nome;
  j["origem"] = e.Origem;
  j["status"] = e.Status;
  if (!e.Erro.empty()) j["erro"] = e.Erro;
  j["inicio"] = e.Inicio;
  if (!e.Fim.empty()) j["fim"] = e.Fim;
}

template <typename Json>
void to_json(Json& j, const LinhaLog& l) {
  j = Json::object();
  j["hora"] = l.Hora;
  j["texto"] = l.Texto;
}

template <typename Json>
void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["status"] = s.Status;
  j["path"] = s.Path;
  j["schemaVersion"] = s.SchemaVersion;
  j["backup"] = s.Backup;
  if (!s.BackupMessage.empty()) j["backupMessage"] = s.BackupMessage;
  if (!s.Error.empty()) j["error"] = s.Error;
}

}  // namespace velmarin::store
