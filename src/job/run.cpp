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
constexpr auto kIntervaloGravacao = 1s;

// "execução <id>: <texto>", the form of every line a run writes to its Diario.
std::string linhaDaExecucao(const std::string& id, std::string_view texto) {
  return "execução " + id + ": " + std::string(texto);
}

// Polls the run's cancellation flag, which the panel may raise from another
// process, and cancels the run when it is set. Ends as soon as `run` is done.
void vigiarCancelamento(const base::Context& run, store::DB& db, const std::string& id, const base::LogSink& log) {
  while (!run.wait_for(kIntervaloCancelamento)) {
    auto pedido = db.CancelamentoPedido(id);
    if (!pedido) {
      log(linhaDaExecucao(id, "ler pedido de cancelamento: " + pedido.error().text()));
    } else if (*pedido) {
      run.cancel();
      return;
    }
  }
}

// The writes that end a run. Each is tried until it lands or ctx ends; once one
// has been given up because ctx ended (the process is stopping, and each try may
// wait out the store's 5-second busy time), the rest are not tried at all, so the
// stop stays short: the next start repairs a run left "em_andamento".
class Desfecho {
 public:
  Desfecho(const base::Context& ctx, std::string id, base::LogSink log, const Espera& espera)
      : ctx_(ctx), id_(std::move(id)), log_(std::move(log)), espera_(espera) {}

  template <typename Escrita>
  void gravar(std::string_view oque, Escrita escrita) {
    if (abandonado_) {
      log_(linhaDaExecucao(id_, "gravação de " + std::string(oque) + " abandonada: o processo está parando"));
      return;
    }
    for (int tentativa = 1;; ++tentativa) {
      const base::Result<> r = escrita();
      if (r) {
        if (tentativa > 1) {
          log_(linhaDaExecucao(
              id_, "gravação de " + std::string(oque) + " concluída na tentativa " + std::to_string(tentativa)));
        }
        return;
      }
      if (tentativa == 1) {
        log_(linhaDaExecucao(id_, "gravação de " + std::string(oque) + " falhou: " + r.error().text()));
      }
      if (ctx_.done() || espera_(ctx_, kIntervaloGravacao)) {
        abandonado_ = true;
        log_(linhaDaExecucao(id_, "gravação de " + std::string(oque) + " abandonada depois de " +
                                      std::to_string(tentativa) + " tentativa(s): o processo está parando"));
        return;
      }
    }
  }

 private:
  base::Context ctx_;
  std::string id_;
  base::LogSink log_;
  const Espera& espera_;
  bool abandonado_ = false;
};

}  // namespace

std::shared_ptr<logBook> NewBook() { return std::make_shared<logBook>(novoIDExecucao()); }

Reporter etapa(logBook& book, const Request& req, RelogioEtapa relogio) {
  struct vazao {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> ultima;
  };
  auto v = std::make_shared<vazao>();
  return [&book, db = req.DB, nome = req.Rotina.Nome, log = req.Diario, v,
          relogio = std::move(relogio)](const std::string& texto) {
    book.add(texto);
    if (!db) return;
    {
      std::lock_guard lock(v->mu);
      const auto agora = relogio();
      if (v->ultima && agora - *v->ultima < kIntervaloEstado) return;
      v->ultima = agora;
    }
    if (auto r = db->SetBackupState(store::kRunning, nome + "\n" + texto); !r) {
      log(linhaDaExecucao(book.id(), "publicar etapa no estado do backup: " + r.error().text()));
    }
  };
}

void Run(const base::Context& ctx, logBook& book, Request req, const Espera& espera) {
  const std::string id = book.id();
  const std::string& nome = req.Rotina.Nome;
  if (!req.Diario) req.Diario = base::noLog;
  const base::LogSink log = req.Diario;
  req.Parada = ctx;
  book.setStatus(store::kEmAndamento);
  book.setNome(nome);
  const std::string origem = req.Origem.empty() ? "manual" : req.Origem;

  store::DB* db = req.DB.get();
  if (db != nullptr) {
    // Without its history row the run goes on with a log kept in memory only.
    auto criado =
        db->IniciarExecucao(store::Execucao{.ID = id, .Chave = req.Rotina.Chave, .Nome = nome, .Origem = origem});
    if (criado) {
      book.attach(req.DB);
    } else {
      log(linhaDaExecucao(id, "criar registro no histórico: " + criado.error().text()));
    }
  }
  book.add("Início — " + nome + " (" + origem + ")");
  if (!req.Motivo.empty()) book.add(req.Motivo);
  if (req.Atraso) {
    book.add("O horário " + req.Rotina.Horario + " já passou e esta rotina ainda não tinha rodado hoje");
  }
  if (db != nullptr) {
    if (auto r = db->SetBackupState(store::kRunning, nome + "\nIniciando"); !r) {
      log(linhaDaExecucao(id, "gravar estado do backup: " + r.error().text()));
    }
  }

  const base::Context run = ctx.withCancel();
  std::jthread vigia;
  if (db != nullptr) vigia = std::jthread([&] { vigiarCancelamento(run, *db, id, log); });

  const base::Result<> resultado = executar(run, etapa(book, req), id, req);
  const bool cancelada = !resultado && run.done();
  // A refused tool may be someone's attempt on the machine: its administrator hears of it too.
  if (!resultado && base::is(resultado.error(), platform::ErrUntrustedTool)) {
    log("rotina " + nome + ": " + resultado.error().text());
  }

  // The status, error text and backup state the run ends with.
  struct Fim {
    const char* status;
    std::string linha, erro, estado;
  };
  const Fim fim =
      cancelada ? Fim{store::kCancelada, "Fim — cancelada pelo usuário", kCanceladaPeloUsuario, store::kIdle}
      : !resultado
          ? Fim{store::kFalhou, "Fim — falhou: " + resultado.error().text(), resultado.error().text(), store::kError}
          : Fim{store::kOk, "Fim — concluído", "", store::kIdle};

  Desfecho desfecho(ctx, id, log, espera);
  if (db != nullptr && (resultado || !base::is(resultado.error(), ErrSemPasta))) {
    const std::string dia = base::dayLocal(std::chrono::system_clock::now());
    desfecho.gravar("marca do dia", [&] { return db->MarcarDia(req.Rotina.Chave, dia, fim.status); });
  }
  book.add(fim.linha);
  book.setStatus(fim.status);
  if (db != nullptr) {
    desfecho.gravar("status final", [&] { return db->FinalizarExecucao(id, fim.status, fim.erro); });
    const std::string mensagem = fim.estado == store::kError ? fim.erro : "";
    desfecho.gravar("estado do backup", [&] { return db->SetBackupState(fim.estado, mensagem); });
  }
  run.cancel();  // also ends the watcher, which the jthread joins
}

}  // namespace velmarin::job
