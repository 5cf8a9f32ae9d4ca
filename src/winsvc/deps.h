#pragma once

// Everything the service management reaches outside its own logic: the system's
// service manager, this executable, the running service's status API, the clock
// of the polling waits, the elevation launcher, the temporary folder and the
// service log. System() gives the real ones; tests replace any of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"

namespace velmarin::winsvc {

inline constexpr std::string_view kServiceName = "VelmarinBackupService";

struct Deps {
  using Clock = std::chrono::steady_clock;

  std::function<base::Result<std::unique_ptr<platform::ServiceManager>>(platform::Access)> connect;
  // The absolute path of the running executable.
  std::function<base::Result<std::string>()> exePath;
  // This executable's build number (0 when the build text is not a number).
  std::int64_t build = 0;
  // The body of GET /api/status from the running service, whatever its HTTP
  // status, within the given time limit.
  std::function<base::Result<std::string>(std::chrono::milliseconds)> statusBody;
  std::function<void(Clock::duration)> sleep;
  std::function<Clock::time_point()> now;
  std::function<bool()> isElevated;
  // Runs `exe command` elevated with the result path handed over; gives the launcher's exit status.
  std::function<base::Result<int>(const std::string& exe, const std::string& command, const std::string& resultPath)>
      launchElevated;
  std::filesystem::path tempDir;
  // Appends one line to service.log.
  std::function<void(const std::string&)> log;
  // Removes the user's autostart entry; its outcome does not matter to the caller.
  std::function<void()> disableAutostart;

  [[nodiscard]] static Deps System();
};

}  // namespace velmarin::winsvc
