#pragma once

// Where the running program's executable file is.

#include <string>

#include "base/error.h"

namespace velmarin::platform {

// The absolute path of the running executable, or the system's error.
[[nodiscard]] base::Result<std::string> ExecutablePath();

}  // namespace velmarin::platform
