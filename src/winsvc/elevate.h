#pragma once

// The four service commands, run in this process when it has administrator
// rights, or else by an elevated copy of this executable whose outcome comes
// back through a small result file.

#include <array>
#include <string_view>

#include "base/error.h"
#include "winsvc/deps.h"

namespace velmarin::winsvc {

inline constexpr std::array<std::string_view, 4> kComandos = {"install", "uninstall", "start", "ensure"};

// Refuses any word but the four (exact, lower case) with "comando não permitido: <word>".
[[nodiscard]] base::Result<> RunElevated(std::string_view command, const Deps& deps = Deps::System());

// Runs the command here: start → Start, ensure → ensureInstalled, install → Install, uninstall → Uninstall.
[[nodiscard]] base::Result<> dispatch(std::string_view command, const Deps& deps);

// Runs the command in an elevated copy and reads its outcome back.
[[nodiscard]] base::Result<> elevate(std::string_view command, const Deps& deps);

}  // namespace velmarin::winsvc
