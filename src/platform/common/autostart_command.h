#pragma once

// The logon command text shared by every autostart implementation.

#include <string>
#include <string_view>

namespace velmarin::platform::detail {

// `quotedPath` (already escaped as the platform needs inside double quotes) in double quotes,
// then " tray --minimized".
[[nodiscard]] std::string autostartCommand(std::string_view quotedPath);

}  // namespace velmarin::platform::detail
