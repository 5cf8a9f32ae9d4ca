#pragma once

// The machine's name as the system reports it.

#include <string>

namespace velmarin::platform {

// The host name of this machine; empty when the system cannot give it.
[[nodiscard]] std::string HostName();

}  // namespace velmarin::platform
