#pragma once

// The system's cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace velmarin::platform {

// Fills `out` with random bytes fit for secrets and unguessable names.
[[nodiscard]] base::Result<> RandomBytes(std::span<std::uint8_t> out);

// `bytes` random bytes as unpadded base64url text (43 characters for 32 bytes), for secrets
// that travel in addresses and headers. The raw bytes are wiped before it returns.
[[nodiscard]] base::Result<std::string> RandomToken(std::size_t bytes);

}  // namespace velmarin::platform
