#pragma once

// The systemd side of the service manager: a service is a unit file in
// /etc/systemd/system, its start type is whether the unit is enabled, and its
// state is the unit's ActiveState. These are the text conversions, kept apart
// from the systemctl calls so that they can be checked anywhere.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"

namespace velmarin::platform::systemd {

inline constexpr std::string_view kUnitFolder = "/etc/systemd/system";

// "VelmarinBackupService" lives in the unit velmarin-backup.service; any other
// service name is used as the unit's own name.
[[nodiscard]] std::string UnitNameFor(std::string_view serviceName);

// The unit file for a configuration. The command line becomes ExecStart with
// systemd's specifier and variable characters (% and $) doubled, so that the
// path runs as written. A value with a line break would add lines of its own
// to a file that root executes, so it is refused.
[[nodiscard]] base::Result<std::string> UnitFileText(const ServiceConfig& config);

// Reads back what UnitFileText wrote: display name, description, dependencies
// and command line. The name and start type are not in the file.
[[nodiscard]] ServiceConfig ParseUnitFile(std::string_view text);

// The unit's ActiveState ("active", "activating", …) as a service state.
[[nodiscard]] ServiceState StateFromActiveState(std::string_view activeState);

// The answer of `systemctl is-enabled` as a start type.
[[nodiscard]] StartType StartTypeFromEnabled(std::string_view enabledState);

}  // namespace velmarin::platform::systemd
