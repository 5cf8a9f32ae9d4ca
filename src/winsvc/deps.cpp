/*
 * Connects the service management to the real system: the platform calls, the steady clock, the
 * service log and an HTTP GET to the status API.
 */
#include "winsvc/deps.h"

#include <thread>

#include "api/addr.h"
#include "base/http_client.h"
#include "platform/autostart.h"
#include "platform/elevation.h"
#include "platform/executable.h"
#include "platform/folders.h"
#include "versao/versao.h"
#include "winsvc/servicelog.h"

namespace velmarin::winsvc {
namespace {

// The response's HTTP status is not looked at here, so an error page also comes back as a body;
// consultarAPI has to judge the content.
base::Result<std::string> getStatus(std::chrono::milliseconds limit) {
  const base::HttpClient client(base::HttpClient::Options{.timeout = limit});
  base::HttpRequest request;
  request.url = "http://" + api::StatusAddr() + "/api/status";
  VB_TRY_ASSIGN(auto response, client.send(base::Context::Background(), request));
  return std::move(response.body);
}

}  // namespace

Deps Deps::System() {
  Deps deps;
  deps.connect = platform::ConnectServiceManager;
  deps.exePath = platform::ExecutablePath;
  // The build number and the temporary folder are read once, when System() runs; the function
  // members do their work at each call.
  deps.build = versao::NumeroBuild();
  deps.statusBody = getStatus;
  deps.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  deps.now = [] { return Clock::now(); };
  deps.isElevated = platform::isElevated;
  deps.launchElevated = platform::LaunchElevated;
  deps.tempDir = platform::TempDir();
  deps.log = [](const std::string& line) { logf(line); };
  deps.disableAutostart = [] { (void)platform::DisableAutostart(); };
  return deps;
}

}  // namespace velmarin::winsvc
