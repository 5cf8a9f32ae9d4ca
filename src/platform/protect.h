#pragma once

// Machine-scope protection of small secrets: whatever any account on this machine protects,
// any other account on the same machine can unprotect, and a blob taken to another machine
// cannot be read there. Windows uses DPAPI with the local-machine flag; elsewhere a random
// key kept in the data folder seals the bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace velmarin::platform {

using Bytes = std::vector<std::uint8_t>;

// Seals `plain` for this machine. An empty input gives a valid blob that unprotects to empty.
[[nodiscard]] base::Result<Bytes> ProtectMachine(std::span<const std::uint8_t> plain);

// Opens a blob made by ProtectMachine on this machine. Fails for a damaged blob or one made
// on another machine. A zero-length blob gives an empty result.
[[nodiscard]] base::Result<Bytes> UnprotectMachine(std::span<const std::uint8_t> blob);

}  // namespace velmarin::platform
