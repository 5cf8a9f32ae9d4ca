#pragma once

// The system's cryptographic random source.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace velmarin::platform {

// Fills `out` with random bytes fit for secrets and unguessable names.
[[nodiscard]] base::Result<> RandomBytes(std::span<std::uint8_t> out);

}  // namespace velmarin::platform
