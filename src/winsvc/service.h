#pragma once

// The service's runtime: it opens the store, repairs what an interrupted run left
// behind, lets every local user modify the data folder, serves the status API and
// runs the heartbeat and the schedule loop until it is asked to stop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/service_host.h"

namespace velmarin::winsvc {

// Messages of service.log.
inline constexpr std::string_view kParado = "serviço parado";
// What the start-up repair writes when the previous process died during a run.
inline constexpr std::string_view kBackupInterrompido = "backup interrompido";

// How the service main ended: the service-specific flag (always false) and the exit code (0 or 1).
struct Saida {
  bool especifico = false;
  std::uint32_t codigo = 0;

  bool operator==(const Saida&) const = default;
};

// Under the service manager (console false) or in this console (true, where an
// interrupt arrives as STOP). An exit code other than 0 comes back as an error.
[[nodiscard]] base::Result<> Run(bool console);

// The service main. The arguments are ignored. Reports START_PENDING, RUNNING
// (accepting STOP and SHUTDOWN) and, once asked to stop, STOP_PENDING until its
// threads have ended; "serviço parado" goes to service.log after them, and the store
// is closed last.
[[nodiscard]] Saida Execute(std::span<const std::string> args, platform::ControlQueue& requests,
                            const platform::StatusReporter& report);

// Runs `parar` on a thread of its own and, until it returns, reports STOP_PENDING
// every `periodo` with a check point that starts at 1 and rises by one each time.
void pararReportando(const std::function<void()>& parar, const platform::StatusReporter& report,
                     std::chrono::milliseconds periodo);

// Grants the local users group modify rights on the folder and what it holds; a
// failure is logged and nothing more.
void liberarUsuarios(const std::filesystem::path& folder);

}  // namespace velmarin::winsvc
