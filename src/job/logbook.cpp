#include "job/logbook.h"

#include <chrono>
#include <utility>

#include "base/timefmt.h"
#include "store/db.h"

namespace velmarin::job {

void to_json(nlohmann::ordered_json& j, const Linha& l) { j = {{"hora", l.Hora}, {"texto", l.Texto}}; }

void to_json(nlohmann::ordered_json& j, const View& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["nome"] = v.Nome;
  j["status"] = v.Status;
  j["linhas"] = nlohmann::ordered_json::array();
  for (const Linha& l : v.Linhas) j["linhas"].push_back(l);
}

logBook::logBook(std::string id, std::string nome)
    : id_(std::move(id)), nome_(std::move(nome)), status_(store::kEmAndamento) {}

void logBook::add(const std::string& texto) {
  Linha linha{base::hourLocal(std::chrono::system_clock::now()), texto};
  std::shared_ptr<store::DB> db;
  {
    std::lock_guard lock(mu_);
    linhas_.push_back(linha);
    db = db_;
  }
  // The store write happens outside the lock so that a busy database file
  // never holds up the page reading the live log.
  if (db) (void)db->LogExecucao(id_, linha.Hora, linha.Texto);
}

void logBook::setStatus(std::string status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

View logBook::view() const {
  std::lock_guard lock(mu_);
  return View{id_, nome_, status_, linhas_};
}

std::string logBook::id() const { return id_; }

void logBook::setNome(std::string nome) {
  std::lock_guard lock(mu_);
  nome_ = std::move(nome);
}

void logBook::attach(std::shared_ptr<store::DB> db) {
  std::lock_guard lock(mu_);
  db_ = std::move(db);
}

}  // namespace velmarin::job
