#pragma once

// The hidden PowerShell runs that show the file and folder dialogs on Windows, as the
// commands that start them: the program from the system folder, the script, and the
// environment that carries the file filter. Kept apart so that what runs can be checked
// where PowerShell itself cannot run.

#include <string_view>

#include "base/context.h"
#include "platform/process.h"

namespace velmarin::platform::win {

[[nodiscard]] Command filePickerCommand(std::string_view kind, const base::Context& ctx);
[[nodiscard]] Command folderPickerCommand(std::string_view inicio, const base::Context& ctx);

}  // namespace velmarin::platform::win
