/*
 * Installs, removes, starts, restarts and repairs the service through the service manager that
 * Deps connects to. Ensure looks at the service first and, without administrator rights, goes
 * through RunElevated only when something needs changing; ensureInstalled then inspects again and
 * picks the repairs. Each operation opens its own full-access connection, and those that start the
 * service share startAndWait. Waits poll through deps.sleep with a limit in time or in polls, so
 * they do not hang on a stuck service.
 */
#include "winsvc/manage.h"

#include <optional>

#include "winsvc/elevate.h"

namespace velmarin::winsvc {
namespace {

using namespace std::chrono_literals;
using base::fail;
using base::wrap;
using platform::Access;
using platform::ServiceState;

// An unquoted command line is split by the ".exe" suffix of its executable
// (exeDoComando); where executables have no suffix, the path is always quoted.
Aspas aspasInstalacao() { return platform::ServiceExeAlwaysQuoted() ? Aspas::Sempre : Aspas::QuandoPreciso; }

constexpr int kStartAttempts = 5;
constexpr auto kAttemptPause = 1s;
constexpr auto kPollInterval = 250ms;
constexpr auto kRunningLimit = 30s;
// Counted in steps of kPollInterval: 40 polls are about 10 s and 80 about 20 s.
constexpr int kUninstallStopPolls = 40;
constexpr int kRestartStopPolls = 80;

base::Result<std::unique_ptr<platform::ServiceManager>> connectFull(const Deps& deps) {
  auto manager = deps.connect(Access::Full);
  if (!manager) return fail(wrap("abrir o gerenciador de serviços", manager.error()));
  return manager;
}

base::Result<std::unique_ptr<platform::Service>> openFull(platform::ServiceManager& manager) {
  auto service = manager.open(std::string(kServiceName), Access::Full);
  if (!service) return fail(wrap("abrir serviço", service.error()));
  return service;
}

// Reads the configuration of the service for a change.
base::Result<platform::ServiceConfig> readConfig(platform::Service& service) {
  auto config = service.queryConfig();
  if (!config) return fail(wrap("ler configuração do serviço", config.error()));
  return config;
}

// After a STOP: polls until the service reads STOPPED or cannot be read, at most `polls` times.
void awaitStopped(platform::Service& service, const Deps& deps, int polls) {
  // Running out of polls is not reported; the callers go on in either case.
  for (int i = 0; i < polls; ++i) {
    deps.sleep(kPollInterval);
    auto state = service.queryStatus();
    if (!state || *state == ServiceState::Stopped) return;
  }
}

}  // namespace

// The quotes keep a path with spaces in one piece. Under QuandoPreciso, C:\Apps\v.exe stays bare
// and C:\My Apps\v.exe is quoted; "service" follows as the argument in both cases.
std::string comandoServico(std::string_view exe, Aspas aspas) {
  bool quote = aspas == Aspas::Sempre || exe.find_first_of(" \t") != std::string_view::npos;
  std::string path = quote ? "\"" + std::string(exe) + "\"" : std::string(exe);
  return path + " service";
}

platform::ServiceConfig configuracaoServico(std::string_view exe) {
  platform::ServiceConfig config;
  config.name = std::string(kServiceName);
  config.displayName = "Velmarin Backup";
  config.description = "Executa os backups do Velmarin em segundo plano, mesmo sem usuário logado.";
  config.serviceType = 0x10;
  config.startType = platform::StartType::Automatic;
  config.errorControl = 1;
  // Windows starts a service's dependencies before the service itself, so TCP/IP is up first.
  config.dependencies = {"Tcpip"};
  config.commandLine = comandoServico(exe, aspasInstalacao());
  return config;
}

// Call this only once a start is under way: Stopped is taken as a start that failed and ends the
// wait at once. Other states, such as StartPending, are polled until the deadline, and a status
// that cannot be read is returned as the error.
base::Result<> waitRunning(platform::Service& service, const Deps& deps) {
  const auto deadline = deps.now() + kRunningLimit;
  while (deps.now() < deadline) {
    VB_TRY_ASSIGN(auto state, service.queryStatus());
    if (state == ServiceState::Stopped) return fail("serviço parou antes de ficar RUNNING");
    if (state == ServiceState::Running) return {};
    deps.sleep(kPollInterval);
  }
  return fail("timeout aguardando serviço RUNNING");
}

// Succeeds at once when the service already runs. Failed starts and failed waits are retried, but
// an unreadable status at the top of an attempt ends everything. At worst five waits of 30 s and
// four pauses of 1 s take about 154 s.
base::Result<> startAndWait(platform::Service& service, const Deps& deps) {
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    if (attempt > 1) deps.sleep(kAttemptPause);
    VB_TRY_ASSIGN(auto state, service.queryStatus());
    if (state == ServiceState::Running) return {};
    // A start already in progress is only waited for, not requested again.
    if (state != ServiceState::StartPending) {
      auto started = service.start();
      // Something else may start the service between the query and this call; that counts as
      // started, and the wait below confirms it.
      if (!started && !base::is(started.error(), platform::ErrServiceAlreadyRunning)) {
        last = started.error();
        continue;
      }
    }
    auto running = waitRunning(service, deps);
    if (running) return {};
    last = running.error();
  }
  // last is set by now, since an attempt that does not return stores its error.
  return fail(*last);
}

base::Result<> Install(const Deps& deps) {
  VB_TRY_ASSIGN(auto exe, deps.exePath());
  VB_TRY_ASSIGN(auto manager, connectFull(deps));
  // Only a successful open proves the service is there. Any other outcome falls through to create,
  // whose own error is then reported.
  if (manager->open(std::string(kServiceName), Access::Query)) return fail("o serviço já está instalado");
  auto service = manager->create(configuracaoServico(exe));
  if (!service) return fail(wrap("instalar serviço", service.error()));
  // The service never writes to the event log; a missing source is worth a line, not a failure.
  if (auto r = manager->registerEventSource(std::string(kServiceName)); !r) {
    deps.log("registrar origem de eventos: " + r.error().text());
  }
  // A failed start does not undo the installation, so a second Install would be refused; Start is
  // the way to try again.
  if (auto started = startAndWait(**service, deps); !started) {
    return fail(wrap("serviço instalado, mas não iniciou", started.error()));
  }
  deps.log("serviço instalado: " + exe);
  return {};
}

base::Result<> Uninstall(const Deps& deps) {
  VB_TRY_ASSIGN(auto manager, connectFull(deps));
  auto service = manager->open(std::string(kServiceName), Access::Full);
  if (!service) return fail("o serviço não está instalado");
  // Windows keeps a deleted service registered until it has stopped and its handles are closed,
  // hence the stop first. A failed stop is only logged, and the removal is still tried.
  if (auto state = (*service)->queryStatus(); state && *state != ServiceState::Stopped) {
    if (auto r = (*service)->stop(); !r) deps.log("parar serviço antes de remover: " + r.error().text());
    awaitStopped(**service, deps, kUninstallStopPolls);
  }
  if (auto removed = (*service)->remove(); !removed) return fail(wrap("remover serviço", removed.error()));
  // The service is already gone here, so a leftover event source is logged and does not fail the
  // command.
  if (auto r = manager->removeEventSource(std::string(kServiceName)); !r) {
    deps.log("remover origem de eventos: " + r.error().text());
  }
  deps.disableAutostart();
  deps.log("serviço removido");
  return {};
}

base::Result<> Start(const Deps& deps) {
  VB_TRY_ASSIGN(auto manager, connectFull(deps));
  auto service = manager->open(std::string(kServiceName), Access::Full);
  if (!service) {
    if (base::is(service.error(), platform::ErrServiceDoesNotExist)) return fail("o serviço não está instalado");
    return fail(wrap("abrir serviço", service.error()));
  }
  if (auto started = startAndWait(**service, deps); !started) {
    return fail(wrap("iniciar serviço", started.error()));
  }
  return {};
}

base::Result<> restart(const Deps& deps) {
  VB_TRY_ASSIGN(auto manager, connectFull(deps));
  VB_TRY_ASSIGN(auto service, openFull(*manager));
  // Unlike in Uninstall, a failed stop ends the operation, and no start is attempted.
  if (auto stopped = service->stop(); !stopped) return fail(wrap("parar serviço", stopped.error()));
  // startAndWait takes Running as success and requests a start in a state such as StopPending, so
  // the old process needs time to end first.
  awaitStopped(*service, deps, kRestartStopPolls);
  if (auto started = startAndWait(*service, deps); !started) {
    return fail(wrap("iniciar serviço", started.error()));
  }
  return {};
}

base::Result<> makeAutomatic(const Deps& deps) {
  VB_TRY_ASSIGN(auto manager, connectFull(deps));
  VB_TRY_ASSIGN(auto service, openFull(*manager));
  VB_TRY_ASSIGN(auto config, readConfig(*service));
  // The full configuration is read and handed back with one field changed, so the other settings
  // are carried over. Nothing is written when the start type is already right.
  if (config.startType == platform::StartType::Automatic) return {};
  config.startType = platform::StartType::Automatic;
  if (auto changed = service->changeConfig(config); !changed) {
    return fail(wrap("definir início automático", changed.error()));
  }
  return {};
}

base::Result<> apontarExe(const Deps& deps) {
  VB_TRY_ASSIGN(auto exe, deps.exePath());
  VB_TRY_ASSIGN(auto manager, connectFull(deps));
  VB_TRY_ASSIGN(auto service, openFull(*manager));
  VB_TRY_ASSIGN(auto config, readConfig(*service));
  // Quoted in every case, so exeDoComando reads the exact path back even if a folder name contains
  // ".exe", and caminhoDiferente then finds no difference.
  config.commandLine = comandoServico(exe, Aspas::Sempre);
  if (auto changed = service->changeConfig(config); !changed) {
    return fail(wrap("trocar o exe do serviço", changed.error()));
  }
  deps.log("serviço apontado para " + exe);
  return {};
}

base::Result<> Ensure(const Deps& deps) {
  if (deps.isElevated()) return ensureInstalled(deps);
  VB_TRY_ASSIGN(auto e, inspect(deps));
  // Only a healthy service can be left as it is. One that runs with a manual start type goes on to
  // RunElevated even during a backup, because changing the start type does not interrupt it.
  const bool healthy = e.instalado && e.rodando && e.automatico;
  if (healthy && !precisaTrocar(e, deps)) return {};
  // A running backup is never interrupted; the next desktop start tries again.
  if (healthy && e.emBackup) return {};
  return RunElevated("ensure", deps);
}

// Inspects again because it may run in an elevated copy, which gets only the command word and not
// what Ensure saw.
base::Result<> ensureInstalled(const Deps& deps) {
  VB_TRY_ASSIGN(auto e, inspect(deps));
  if (!e.instalado) return Install(deps);
  // Comes before the backup test because it does not touch the running process; everything after
  // that test may restart it.
  if (!e.automatico) VB_TRY(makeAutomatic(deps));
  if (e.rodando && e.emBackup) return {};
  // Judged on the state before any repointing: a repointed service still runs the old executable.
  const bool trocar = precisaTrocar(e, deps);
  if (caminhoDiferente(e, deps)) VB_TRY(apontarExe(deps));
  // A running build 26 at the same path under build 27 is restarted without repointing. A stopped
  // service with another path is repointed above and then started just once, by Start.
  if (e.rodando && trocar) return restart(deps);
  if (!e.rodando) return Start(deps);
  return {};
}

}  // namespace velmarin::winsvc
