#pragma once

// Well-known folders of the machine and of the user.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace velmarin::platform {

// The machine-wide program-data root: env ProgramData when set and not empty,
// else the system default (C:\ProgramData on Windows, /var/lib here).
[[nodiscard]] std::filesystem::path ProgramDataDir();

// The machine's data folder (ProgramDataDir joined with "VelmarinBackup"), shared by the
// service and every user's desktop process; created with its parents when missing.
[[nodiscard]] base::Result<std::filesystem::path> DataDir();

// Appends one line, stamped with the local time, to the log file `name` in the data
// folder, in one write so that lines of several processes never mix. A log that cannot
// be written is skipped: there is nowhere left to report it.
void AppendDataLog(std::string_view name, std::string_view line);

// Creates `dir` and its missing parents, each new folder with permission bits 0755; an
// existing folder is left as it is.
[[nodiscard]] base::Result<> MakeFolders(const std::filesystem::path& dir);

// The user's temporary folder.
[[nodiscard]] std::filesystem::path TempDir();

// A folder for this user's passing files that no other user can write in: the user's
// temporary folder on Windows (inside the profile); here $XDG_RUNTIME_DIR, else the
// user's cache folder ($XDG_CACHE_HOME or ~/.cache), since the temporary folder is shared.
[[nodiscard]] std::filesystem::path PrivateTempDir();

// The user's per-application configuration root (AppData on Windows).
[[nodiscard]] std::filesystem::path UserConfigDir();

}  // namespace velmarin::platform
