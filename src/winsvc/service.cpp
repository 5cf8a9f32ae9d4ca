#include "winsvc/service.h"

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/agenda.h"
#include "agent/heartbeat.h"
#include "api/addr.h"
#include "api/server.h"
#include "base/log.h"
#include "platform/folder_rights.h"
#include "platform/process.h"
#include "store/db.h"
#include "versao/versao.h"
#include "winsvc/deps.h"
#include "winsvc/servicelog.h"

namespace velmarin::winsvc {
namespace {

using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceState;

// How often STOP_PENDING is reported again while the service's threads end, and the wait
// hint it carries: the whole stop is bounded well within it.
constexpr auto kPeriodoParada = 1s;
constexpr std::uint32_t kEsperaParadaMs = 10'000;
// A line the loops or runs write again within this time is dropped (see dropRepeats).
constexpr auto kJanelaRepetidas = 1h;

// A run that was going on when the previous process stopped can never record its
// end: the state and the run's history row say so instead, and service.log says what
// was repaired.
void repararInterrompido(store::DB& db, const base::LogSink& log) {
  const base::Result<std::string> estado = db.BackupState();
  if (!estado) {
    log("reparo na partida: ler estado do backup: " + estado.error().text());
    return;
  }
  if (*estado != store::kRunning) return;
  if (auto r = db.SetBackupState(store::kError, kBackupInterrompido); !r) {
    log("reparo na partida: gravar estado do backup: " + r.error().text());
  }
  if (auto r = db.InterromperExecucoes(); !r) {
    log("reparo na partida: marcar execuções interrompidas: " + r.error().text());
    return;
  }
  log("reparo na partida: " + std::string(kBackupInterrompido) +
      "; execuções em andamento encerradas (falhou, ou ok se o arquivo já estava confirmado)");
}

// The status API's result, handed from its thread to the service main.
class ResultadoAPI {
 public:
  void entregar(base::Result<> r, platform::ControlQueue& requests) {
    {
      std::lock_guard lock(mu_);
      resultado_ = std::move(r);
    }
    requests.wake();
  }
  [[nodiscard]] std::optional<base::Result<>> tomar() {
    std::lock_guard lock(mu_);
    return resultado_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Result<>> resultado_;
};

// Cancels the service context when the main returns, before its threads are joined.
struct Cancelar {
  base::Context ctx;
  ~Cancelar() { ctx.cancel(); }
};

}  // namespace

void pararReportando(const std::function<void()>& parar, const platform::StatusReporter& report,
                     std::chrono::milliseconds periodo) {
  std::promise<void> feito;
  std::future<void> fim = feito.get_future();
  std::jthread parando([&] {
    parar();
    feito.set_value();
  });
  for (std::uint32_t checkPoint = 1;; ++checkPoint) {
    report({ServiceState::StopPending, 0, checkPoint, kEsperaParadaMs});
    if (fim.wait_for(periodo) == std::future_status::ready) return;
  }
}

void liberarUsuarios(const std::filesystem::path& folder) {
  for (const platform::Command& cmd : platform::UsersModifyCommands(folder)) {
    const base::Result<platform::Collected> ended = platform::RunCollecting(cmd);
    if (!ended) {
      logf("permissão da pasta de dados: " + ended.error().text() + " ");
      return;
    }
    if (ended->exitCode != 0) {
      logf("permissão da pasta de dados: exit status " + std::to_string(ended->exitCode) + " " + ended->output);
      return;
    }
  }
}

Saida Execute(std::span<const std::string>, platform::ControlQueue& requests, const platform::StatusReporter& report) {
  report({ServiceState::StartPending, 0});
  // The loops and runs meet the same failure on every pass while it lasts; one line an hour is enough.
  const base::LogSink log = base::dropRepeats(logf, kJanelaRepetidas);

  const base::Result<std::filesystem::path> path = store::DefaultPath();
  if (!path) {
    logf("banco: " + path.error().text());
    return {false, 1};
  }
  base::Result<store::DB> db = store::Open(*path);
  if (!db) {
    logf("abrir banco: " + db.error().text());
    return {false, 1};
  }
  liberarUsuarios(path->parent_path());
  repararInterrompido(*db, log);

  base::Result<http::Listener> listener = api::Listen();
  if (!listener) {
    logf("escuta " + api::StatusAddr() + ": " + listener.error().text());
    return {false, 1};
  }
  const std::string endereco = listener->address();

  // Declared in this order so that, on the way out, the context is cancelled first,
  // then every thread is joined, and the store is closed last.
  const base::Context ctx = base::Context::Background().withCancel();
  agent::Canal revisao;
  ResultadoAPI resultadoAPI;
  std::jthread apiThread([&, l = std::move(*listener)]() mutable {
    resultadoAPI.entregar(api::Serve(ctx, std::move(l), *db, [&revisao] { revisao.enviar(); }), requests);
  });
  std::jthread heartbeat([&] { agent::Loop(ctx, *db, log); });
  std::jthread agenda([&] { agent::Agenda(ctx, revisao, {.log = log}); });
  const Cancelar cancelar{ctx};

  const platform::ServiceStatus running{ServiceState::Running, platform::kAcceptStopShutdown};
  report(running);
  logf("serviço em execução (" + versao::Texto() + "), API em http://" + endereco + ", banco em " + path->string());

  for (;;) {
    const std::optional<ServiceControl> control = requests.receive();
    if (!control) {
      // The status API ended by itself.
      if (auto r = resultadoAPI.tomar(); r && !*r) {
        logf("HTTP encerrou: " + r->error().text());
        return {false, 1};
      }
      return {false, 0};
    }
    switch (*control) {
      case ServiceControl::Stop:
      case ServiceControl::Shutdown: {
        pararReportando(
            [&] {
              ctx.cancel();
              apiThread.join();
              heartbeat.join();
              agenda.join();
            },
            report, kPeriodoParada);
        if (auto r = resultadoAPI.tomar(); r && !*r) logf("encerrar HTTP: " + r->error().text());
        logf(kParado);
        return {false, 0};
      }
      case ServiceControl::Interrogate:
        report(running);
        break;
      case ServiceControl::Other:
        break;
    }
  }
}

base::Result<> Run(bool console) {
  const platform::ServiceMain main = [](platform::ControlQueue& requests, const platform::StatusReporter& report) {
    return Execute({}, requests, report).codigo;
  };
  std::uint32_t code = 0;
  if (console) {
    code = platform::RunInConsole(main);
  } else {
    VB_TRY_ASSIGN(code, platform::RunUnderServiceManager(std::string(kServiceName), main));
  }
  if (code != 0) return base::fail("o serviço terminou com o código de saída " + std::to_string(code));
  return {};
}

}  // namespace velmarin::winsvc
