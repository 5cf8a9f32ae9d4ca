#pragma once

// The shared rule behind the instance and schedule names. Each operating system supplies
// holdOneName: take a named, process-lifetime object ("Local\\..." per logon session,
// "Global\\..." machine-wide) and keep it until the process ends.

#include <functional>
#include <string_view>

#include "base/error.h"

namespace velmarin::platform::detail {

inline constexpr std::string_view kInstanceName = "Local\\VelmarinBackupMutex";
inline constexpr std::string_view kAgendaGlobalName = "Global\\VelmarinBackupAgenda";
inline constexpr std::string_view kAgendaLocalName = "Local\\VelmarinBackupAgenda";

// Implemented per operating system: true when this process now holds `name` (held), false when
// another process holds it (exists), an error when it cannot be created at all (failed).
[[nodiscard]] base::Result<bool> holdOneName(std::string_view name);

using HoldFn = std::function<base::Result<bool>(std::string_view name)>;

// The instance decision over any holder: held → success, exists → ErrOutraInstancia,
// failed → the system's error.
[[nodiscard]] base::Result<> acquireWith(const HoldFn& hold);

// The schedule decision over any holder: the machine-wide name first; only when it cannot be
// created at all, the per-session name.
[[nodiscard]] bool holdAgendaWith(const HoldFn& hold);

}  // namespace velmarin::platform::detail
