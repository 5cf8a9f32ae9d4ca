#pragma once

// The per-user entry that starts the desktop mode at logon, minimized (tray icon only).

#include <string>

#include "base/error.h"

namespace velmarin::platform {

// The logon command: the running executable's absolute path in double quotes, then
// " tray --minimized".
[[nodiscard]] base::Result<std::string> AutostartCommand();

// Writes (or overwrites) this user's autostart entry with AutostartCommand.
[[nodiscard]] base::Result<> EnableAutostart();

// Removes this user's autostart entry; a missing entry is reported as the system's error.
[[nodiscard]] base::Result<> DisableAutostart();

}  // namespace velmarin::platform
