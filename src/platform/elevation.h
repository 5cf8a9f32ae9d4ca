#pragma once

// Administrator rights for the service commands: whether this process has them,
// and a second copy of the executable started with them (the system's prompt
// decides), which learns where to write its outcome from VELMARIN_BACKUP_RESULT.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmarin::platform {

// True when this process runs with administrator rights; false when that cannot be told.
[[nodiscard]] bool isElevated();

// Starts `exe command` elevated, with VELMARIN_BACKUP_RESULT=resultPath in the
// copy's environment, and waits for it. Gives the launcher's exit status (0 when
// the copy ran and succeeded; non-zero when the prompt was declined or the copy
// failed), or an error when the launcher could not be started at all.
[[nodiscard]] base::Result<int> LaunchElevated(const std::string& exe, const std::string& command,
                                               const std::string& resultPath);

// A new folder inside `parent` that only this user may enter, for the elevated
// copy's result file: nobody else can plant a link or an answer in it.
[[nodiscard]] base::Result<std::filesystem::path> MakePrivateFolder(const std::filesystem::path& parent);

// The text with every single quote doubled, for a PowerShell single-quoted string: the ASCII
// one and the typographic ones (‘ ’ ‚ ‛), which PowerShell reads as quotes too.
[[nodiscard]] std::string psQuote(std::string_view text);

// The PowerShell command that sets the result path, starts the elevated copy
// through Start-Process -Verb RunAs, waits for it and exits with its exit code.
[[nodiscard]] std::string PowerShellElevation(std::string_view resultPath, std::string_view exe,
                                              std::string_view command);

}  // namespace velmarin::platform
