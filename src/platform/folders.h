#pragma once

// Well-known folders of the machine and of the user.

#include <filesystem>

namespace velmarin::platform {

// The machine-wide program-data root: env ProgramData when set and not empty,
// else the system default (C:\ProgramData on Windows, /var/lib here).
[[nodiscard]] std::filesystem::path ProgramDataDir();

// The user's temporary folder.
[[nodiscard]] std::filesystem::path TempDir();

// The user's per-application configuration root (AppData on Windows).
[[nodiscard]] std::filesystem::path UserConfigDir();

}  // namespace velmarin::platform
