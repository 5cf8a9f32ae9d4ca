#pragma once

// Scripts that must outlive this process: the hand-off to a release's installer is started
// by the desktop process, which then ends so that its executable can be replaced.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmarin::platform {

// The file name extension of this system's scripts: ".ps1" (Windows PowerShell) or ".sh".
[[nodiscard]] std::string ScriptExtension();

// Starts the script file with `args` and does not wait for it: with no window, apart
// from this process (its own session here), so that it goes on after this process ends.
// Windows PowerShell comes from the system folder and runs the file with -NoProfile,
// -ExecutionPolicy Bypass and -WindowStyle Hidden; here /bin/sh runs it. The error names
// what could not be started.
[[nodiscard]] base::Result<> StartScriptDetached(const std::filesystem::path& script,
                                                 const std::vector<std::string>& args);

}  // namespace velmarin::platform
