// The service on POSIX: systemd starts it as a plain process and asks it to stop
// with SIGTERM, so the console form serves both: SIGINT and SIGTERM become STOP requests.

#include "platform/service_host.h"
#include "platform/interrupt.h"

namespace velmarin::platform {

std::uint32_t RunInConsole(const ServiceMain& main) {
  detail::markHostingService();
  ControlQueue requests;
  InterruptWatch interrupts([&requests] { requests.send(ServiceControl::Stop); });
  return main(requests, [](const ServiceStatus&) {});
}

base::Result<std::uint32_t> RunUnderServiceManager(const std::string&, const ServiceMain& main) {
  return RunInConsole(main);
}

}  // namespace velmarin::platform
