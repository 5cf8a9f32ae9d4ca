#include "job/run.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/timefmt.h"
#include "job/delivery.h"
#include "job/hub.h"
#include "platform/tool_trust.h"
#include "store/db.h"

namespace velmarin::job {

namespace {

using namespace std::chrono_literals;

constexpr auto kIntervaloCancelamento = 2s;
constexpr auto kIntervaloEstado = 1s;

// Polls the run's cancellation flag, which the panel may raise from another
// process, and cancels the run when it is set. Ends as soon as `run` is done.
void vigiarCancelamento(const base::Context& run, store::DB& db, const std::string& id) {
  while (!run.wait_for(kIntervaloCancelamento)) {
    auto pedido = db.CancelamentoPedido(id);
    if (pedido && *pedido) {
      run.cancel();
      return;
    }
  }
}

}  // namespace

std::shared_ptr<logBook> NewBook() { return std::make_shared<logBook>(novoIDExecucao()); }

Reporter etapa(logBook& book, const Request& req, RelogioEtapa relogio) {
  struct vazao {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> ultima;
  };
  auto v = std::make_shared<vazao>();
  return [&book, db = req.DB, nome = req.Rotina.Nome, v, relogio = std::move(relogio)](const std::string& texto) {
    book.add(texto);
    if (!db) return;
    {
      std::lock_guard lock(v->mu);
      const auto agora = relogio();
      if (v->ultima && agora - *v->ultima < kIntervaloEstado) return;
      v->ultima = agora;
    }
    (void)db->SetBackupState(store::kRunning, nome + "\n" + texto);
  };
}

void Run(const base::Context& ctx, logBook& book, Request req) {
  const std::string id = book.id();
  const std::string& nome = req.Rotina.Nome;
  book.setStatus(store::kEmAndamento);
  book.setNome(nome);
  const std::string origem = req.Origem.empty() ? "manual" : req.Origem;

  store::DB* db = req.DB.get();
  if (db != nullptr) {
    // Without its history row the run goes on with a log kept in memory only.
    if (db->IniciarExecucao(store::Execucao{.ID = id, .Chave = req.Rotina.Chave, .Nome = nome, .Origem = origem})) {
      book.attach(req.DB);
    }
  }
  book.add("Início — " + nome + " (" + origem + ")");
  if (!req.Motivo.empty()) book.add(req.Motivo);
  if (req.Atraso) {
    book.add("O horário " + req.Rotina.Horario + " já passou e esta rotina ainda não tinha rodado hoje");
  }
  if (db != nullptr) (void)db->SetBackupState(store::kRunning, nome + "\nIniciando");

  const base::Context run = ctx.withCancel();
  std::jthread vigia;
  if (db != nullptr) vigia = std::jthread([&] { vigiarCancelamento(run, *db, id); });

  const base::Result<> resultado = executar(run, etapa(book, req), id, req);
  const bool cancelada = !resultado && run.done();
  // A refused tool may be someone's attempt on the machine: its administrator hears of it too.
  if (!resultado && req.Diagnostico && base::is(resultado.error(), platform::ErrUntrustedTool)) {
    req.Diagnostico("rotina " + nome + ": " + resultado.error().text());
  }

  if (db != nullptr && (resultado || !base::is(resultado.error(), ErrSemPasta))) {
    const char* dia = cancelada ? store::kCancelada : resultado ? store::kOk : store::kFalhou;
    (void)db->MarcarDia(req.Rotina.Chave, base::dayLocal(std::chrono::system_clock::now()), dia);
  }

  if (cancelada) {
    book.add("Fim — cancelada pelo usuário");
    book.setStatus(store::kCancelada);
    if (db != nullptr) {
      (void)db->FinalizarExecucao(id, store::kCancelada, kCanceladaPeloUsuario);
      (void)db->SetBackupState(store::kIdle, "");
    }
  } else if (!resultado) {
    const std::string& erro = resultado.error().text();
    book.add("Fim — falhou: " + erro);
    book.setStatus(store::kFalhou);
    if (db != nullptr) {
      (void)db->FinalizarExecucao(id, store::kFalhou, erro);
      (void)db->SetBackupState(store::kError, erro);
    }
  } else {
    book.add("Fim — concluído");
    book.setStatus(store::kOk);
    if (db != nullptr) {
      (void)db->FinalizarExecucao(id, store::kOk, "");
      (void)db->SetBackupState(store::kIdle, "");
    }
  }
  run.cancel();  // also ends the watcher, which the jthread joins
}

}  // namespace velmarin::job
