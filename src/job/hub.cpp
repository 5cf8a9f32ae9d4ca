#include "job/hub.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "job/run.h"
#include "platform/random.h"
#include "store/db.h"

namespace velmarin::job {

const base::Error ErrEmExecucao = base::Error::Sentinel("já existe uma rotina em execução");

std::string novoIDExecucao() {
  std::array<std::uint8_t, 16> b{};
  // Without the system's random source nothing can be told apart safely.
  if (!platform::RandomBytes(b)) std::abort();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::array<char, 37> texto{};
  std::snprintf(texto.data(), texto.size(), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(texto.data(), 36);
}

struct Hub::estado {
  mutable std::mutex mu;
  std::shared_ptr<logBook> atual;
  bool rodando = false;
  std::thread tarefa;
};

Hub::Hub(base::Context fim) : fim_(std::move(fim)), st_(std::make_shared<estado>()) {}

Hub::~Hub() {
  std::thread tarefa;
  {
    std::lock_guard lock(st_->mu);
    tarefa = std::move(st_->tarefa);
  }
  // Outside the lock: the run takes it once more to say it ended.
  if (tarefa.joinable()) tarefa.join();
}

namespace {

// A store handle of the run's own on the session's database file; the
// session's handle itself (and a line in the run's Diario) when the file cannot
// be opened again.
std::shared_ptr<store::DB> lojaDaExecucao(const Request& req, const std::string& id) {
  const std::shared_ptr<store::DB>& sessao = req.DB;
  if (!sessao || sessao->Path().empty()) return sessao;
  auto propria = store::Open(sessao->Path());
  if (!propria) {
    req.Diario("execução " + id + ": abrir o banco da execução (segue com o do painel): " + propria.error().text());
    return sessao;
  }
  return std::make_shared<store::DB>(std::move(*propria));
}

}  // namespace

base::Result<View> Hub::Start(Request req) {
  std::lock_guard lock(st_->mu);
  if (st_->rodando) return base::fail(ErrEmExecucao);
  // The previous run has cleared its flag and is leaving its thread.
  if (st_->tarefa.joinable()) st_->tarefa.join();

  auto book = std::make_shared<logBook>(novoIDExecucao(), req.Rotina.Nome);
  req.DB = lojaDaExecucao(req, book->id());
  st_->atual = book;
  st_->rodando = true;
  View inicio = book->view();  // taken before the run can add its first line
  st_->tarefa = std::thread([st = st_, fim = fim_, book, req = std::move(req)]() mutable {
    Run(fim, *book, std::move(req));
    std::lock_guard fim(st->mu);
    st->rodando = false;
  });
  return inicio;
}

std::optional<View> Hub::Atual(std::string_view id) const {
  std::lock_guard lock(st_->mu);
  if (!st_->atual || (!id.empty() && id != st_->atual->id())) return std::nullopt;
  return st_->atual->view();
}

bool Hub::Rodando() const {
  std::lock_guard lock(st_->mu);
  return st_->rodando;
}

std::unique_ptr<Hub> NewHub(base::Context fim) { return std::make_unique<Hub>(std::move(fim)); }

}  // namespace velmarin::job
