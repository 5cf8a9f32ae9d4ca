#pragma once

// The desktop mode: the process of a logon session that shows the icon, opens the panel
// on request, keeps the service installed and installs verified updates.

#include <span>
#include <string>

namespace velmarin::entry {

// Runs the desktop mode over the command-line arguments after the program name; gives
// the process's exit status.
[[nodiscard]] int runTray(std::span<const std::string> args);

}  // namespace velmarin::entry
