#pragma once

// The process environment as UTF-8 text on every system (the narrow getenv of Windows
// gives the ANSI code page, where a path with an accent would not survive).

#include <optional>
#include <string>

namespace velmarin::platform {

// The variable's value; nothing when it is not set.
[[nodiscard]] std::optional<std::string> GetEnv(const std::string& name);

}  // namespace velmarin::platform
