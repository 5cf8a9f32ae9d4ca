#pragma once

// Installation, removal, start and repair of the agent's own service. The
// desktop process calls Ensure at every start: it looks without administrator
// rights and, only when something is wrong, lets one elevated copy of the
// executable repair everything at once (ensureInstalled).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"
#include "winsvc/deps.h"

namespace velmarin::winsvc {

// What inspect sees of the installed service.
struct estado {
  bool instalado = false;
  bool rodando = false;     // RUNNING or START_PENDING
  bool automatico = false;  // start type automatic
  std::string comando;      // its configured command line
  std::int64_t build = 0;   // reported by its status API; 0 when not running or no answer
  bool emBackup = false;    // its status API reports the backup state "running"
};

// What the running service's status API tells.
struct infoAPI {
  std::int64_t build = 0;
  bool emBackup = false;
};

// Operations that need administrator rights.
[[nodiscard]] base::Result<> Install(const Deps& deps = Deps::System());
[[nodiscard]] base::Result<> Uninstall(const Deps& deps = Deps::System());
[[nodiscard]] base::Result<> Start(const Deps& deps = Deps::System());
[[nodiscard]] base::Result<> ensureInstalled(const Deps& deps);
[[nodiscard]] base::Result<> restart(const Deps& deps);
[[nodiscard]] base::Result<> makeAutomatic(const Deps& deps);
[[nodiscard]] base::Result<> apontarExe(const Deps& deps);

// The desktop side: elevates only when the service needs work.
[[nodiscard]] base::Result<> Ensure(const Deps& deps = Deps::System());

// Starts the service unless it runs, then waits for RUNNING; up to 5 attempts.
[[nodiscard]] base::Result<> startAndWait(platform::Service& service, const Deps& deps);
// Polls the state every 250 ms for up to 30 seconds until RUNNING.
[[nodiscard]] base::Result<> waitRunning(platform::Service& service, const Deps& deps);

// Looking without rights.
[[nodiscard]] base::Result<estado> inspect(const Deps& deps);
[[nodiscard]] infoAPI consultarAPI(const Deps& deps);
[[nodiscard]] std::string exeDoComando(std::string_view commandLine);
[[nodiscard]] bool caminhoDiferente(const estado& e, const Deps& deps);
[[nodiscard]] bool precisaTrocar(const estado& e, const Deps& deps);

// The service's command line for an executable: the path, then " service". The
// path is quoted when it holds a blank or a tab, or always when asked.
enum class Aspas { QuandoPreciso, Sempre };
[[nodiscard]] std::string comandoServico(std::string_view exe, Aspas aspas);

// The configuration Install creates the service with.
[[nodiscard]] platform::ServiceConfig configuracaoServico(std::string_view exe);

}  // namespace velmarin::winsvc
