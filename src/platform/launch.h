#pragma once

// How the process was started: by the service manager, or in the background at logon.

#include <span>
#include <string>

#include "base/error.h"

namespace velmarin::platform {

// Whether the service manager started this process as the service; an error when the system
// cannot tell.
[[nodiscard]] base::Result<bool> StartedAsService();

// True when one of the arguments, trimmed and lower-cased, is a background launch word:
// "minimized", "-minimized", "--minimized", "background" or "--background".
[[nodiscard]] bool ModoMinimizado(std::span<const std::string> args);

}  // namespace velmarin::platform
