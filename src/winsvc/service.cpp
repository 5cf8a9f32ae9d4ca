#include "winsvc/service.h"

#include <mutex>
#include <optional>
#include <thread>

#include "agent/agenda.h"
#include "agent/heartbeat.h"
#include "api/addr.h"
#include "api/server.h"
#include "platform/folder_rights.h"
#include "platform/process.h"
#include "store/db.h"
#include "versao/versao.h"
#include "winsvc/deps.h"
#include "winsvc/servicelog.h"

namespace velmarin::winsvc {
namespace {

using platform::ServiceControl;
using platform::ServiceState;

// Runs a command to its end; its merged output, and the error when it could not
// start or ended with a code other than 0.
std::optional<base::Error> runCollecting(const platform::Command& cmd, std::string& output) {
  auto process = platform::Process::Start(cmd);
  if (!process) return process.error();
  for (;;) {
    auto line = process->readLine();
    if (!line || !*line) break;
    if (!output.empty()) output += '\n';
    output += **line;
  }
  const base::Result<int> code = process->wait();
  if (!code) return code.error();
  if (*code != 0) return base::Error("exit status " + std::to_string(*code));
  return std::nullopt;
}

// A run that was going on when the previous process stopped can never record its
// end: the state and the run's history row say so instead.
void repararInterrompido(store::DB& db) {
  const base::Result<std::string> estado = db.BackupState();
  if (!estado || *estado != store::kRunning) return;
  (void)db.SetBackupState(store::kError, kBackupInterrompido);
  (void)db.InterromperExecucoes();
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

// A scheduled run whose diagnostic lines go to service.log.
void executarNoServico(const base::Context& ctx, job::Request req) {
  req.Diagnostico = [](const std::string& linha) { logf(linha); };
  agent::executarRotina(ctx, std::move(req));
}

// Cancels the service context when the main returns, before its threads are joined.
struct Cancelar {
  base::Context ctx;
  ~Cancelar() { ctx.cancel(); }
};

}  // namespace

void liberarUsuarios(const std::filesystem::path& folder) {
  for (const platform::Command& cmd : platform::UsersModifyCommands(folder)) {
    std::string output;
    if (const auto err = runCollecting(cmd, output)) {
      logf("permissão da pasta de dados: " + err->text() + " " + output);
      return;
    }
  }
}

Saida Execute(std::span<const std::string>, platform::ControlQueue& requests, const platform::StatusReporter& report) {
  report({ServiceState::StartPending, 0});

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
  repararInterrompido(*db);

  base::Result<http::Listener> listener = api::Listen();
  if (!listener) {
    logf("escuta " + api::StatusAddr() + ": " + listener.error().text());
    return {false, 1};
  }
  const std::string endereco = listener->address();

  // Declared in this order so that, on the way out, the context is cancelled first,
  // then every thread is joined, and the store is closed last.
  const base::Context ctx = base::Context::Background().withCancel();
  ResultadoAPI resultadoAPI;
  std::jthread apiThread(
      [&, l = std::move(*listener)]() mutable { resultadoAPI.entregar(api::Serve(ctx, std::move(l), *db), requests); });
  std::jthread heartbeat([&] { agent::Loop(ctx, *db); });
  std::jthread agenda([&] { agent::Agenda(ctx, agent::Opcoes{.executar = executarNoServico}); });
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
        report({ServiceState::StopPending, 0});
        ctx.cancel();
        apiThread.join();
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
