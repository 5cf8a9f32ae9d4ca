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

namespace {

// At most one write of lines to the store per period.
constexpr auto kPeriodoGravacao = std::chrono::milliseconds(250);

}  // namespace

logBook::logBook(std::string id, std::string nome, Relogio relogio)
    : relogio_(relogio ? std::move(relogio) : Relogio([] { return std::chrono::steady_clock::now(); })),
      id_(std::move(id)),
      nome_(std::move(nome)),
      status_(store::kEmAndamento) {}

logBook::~logBook() {
  if (descarregador_.joinable()) {
    descarregador_.request_stop();
    descarregador_.join();
  }
  gravarPendentes();
}

void logBook::add(const std::string& texto) {
  bool gravar = false;
  {
    std::lock_guard lock(mu_);
    linhas_.push_back(Linha{base::hourLocal(std::chrono::system_clock::now()), texto});
    gravar = db_ && vencido();
  }
  // The write happens outside the lock so that a busy database file never
  // holds up the page reading the live log.
  if (gravar) {
    gravarPendentes();
  } else {
    pendentes_.notify_one();
  }
}

bool logBook::vencido() const { return !ultimaGravacao_ || relogio_() - *ultimaGravacao_ >= kPeriodoGravacao; }

void logBook::flush() { gravarPendentes(); }

void logBook::gravarPendentes() {
  std::lock_guard escrevendo(gravacao_);
  std::shared_ptr<store::DB> db;
  std::vector<store::LinhaLog> lote;
  {
    std::lock_guard lock(mu_);
    if (!db_ || gravadas_ == linhas_.size()) return;
    db = db_;
    for (std::size_t i = gravadas_; i < linhas_.size(); ++i) lote.push_back({linhas_[i].Hora, linhas_[i].Texto});
    ultimaGravacao_ = relogio_();
  }
  // Only this function moves gravadas_, one call at a time, so the batch is
  // still the one right after the lines already written.
  if (db->LogExecucoes(id_, lote)) {
    std::lock_guard lock(mu_);
    gravadas_ += lote.size();
  }
}

void logBook::descarregar(const std::stop_token& parar) {
  std::unique_lock lock(mu_);
  while (!parar.stop_requested()) {
    if (!db_ || gravadas_ == linhas_.size()) {
      pendentes_.wait(lock, parar, [&] { return db_ && gravadas_ < linhas_.size(); });
      continue;
    }
    if (vencido()) {
      lock.unlock();
      gravarPendentes();
      lock.lock();
      continue;
    }
    const auto falta = kPeriodoGravacao - (relogio_() - *ultimaGravacao_);
    pendentes_.wait_for(lock, parar, falta, [] { return false; });
  }
}

void logBook::setStatus(std::string status) {
  {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  gravarPendentes();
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
  {
    std::lock_guard lock(mu_);
    db_ = std::move(db);
  }
  // Lines from before the store existed go now, so the first write does not
  // depend on which thread gets there first.
  gravarPendentes();
  if (!descarregador_.joinable()) {
    descarregador_ = std::jthread([this](const std::stop_token& parar) { descarregar(parar); });
  }
}

}  // namespace velmarin::job
