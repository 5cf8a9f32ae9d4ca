#pragma once

// The running side of the service: its main receives the control requests of the
// system and reports its state back, either under the service manager or in a
// console, where an interrupt (Ctrl+C; SIGINT or SIGTERM on POSIX) stands for STOP.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/service_manager.h"

namespace velmarin::platform {

enum class ServiceControl { Stop, Shutdown, Interrogate, Other };

// The controls a running service accepts: STOP and SHUTDOWN (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN).
inline constexpr unsigned kAcceptStopShutdown = 5;

// One status report: the state and the controls accepted in it. While a state is
// pending, a rising check point and a wait hint (milliseconds until the next report)
// tell the service manager that the service still makes progress.
struct ServiceStatus {
  ServiceState state = ServiceState::StartPending;
  unsigned accepted = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// Control requests on their way to the service main: any thread sends, the main
// takes them in order.
class ControlQueue {
 public:
  void send(ServiceControl control);
  // Waits for the next request; nothing when woken by wake() instead.
  [[nodiscard]] std::optional<ServiceControl> receive();
  // Makes the waiting (or the next) receive() return nothing, once.
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceControl> pending_;
  bool woken_ = false;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;
// A service main: takes the requests, reports its status, gives the exit code.
using ServiceMain = std::function<std::uint32_t(ControlQueue& requests, const StatusReporter& report)>;

// Hands `main` to the system's service manager under `name`; returns once the
// service has stopped, with the exit code it reported. Where the service manager
// starts the service as a plain process (systemd), this is the console form below.
[[nodiscard]] base::Result<std::uint32_t> RunUnderServiceManager(const std::string& name, const ServiceMain& main);

// Runs `main` on this thread; interrupts arrive as STOP requests, reports go nowhere.
[[nodiscard]] std::uint32_t RunInConsole(const ServiceMain& main);

// True once this process has begun running a service main by either of the two above: from
// then on it is the service, which acts on what every local user can write.
[[nodiscard]] bool HostingService();

namespace detail {
// Called by both runners as they begin.
void markHostingService();
}  // namespace detail

}  // namespace velmarin::platform
