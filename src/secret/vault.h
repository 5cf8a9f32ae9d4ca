#pragma once

// The token vault: the company token kept in a file only this machine can read, and the same
// machine-bound protection lent to the routines' database passwords.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmarin::secret {

using Bytes = std::vector<std::uint8_t>;

// Machine-bound protection of `plain`, without any user interface.
[[nodiscard]] base::Result<Bytes> Protect(std::span<const std::uint8_t> plain);

// The plain bytes of a blob made by Protect on this machine; fails for a damaged blob or one
// made on another machine.
[[nodiscard]] base::Result<Bytes> Unprotect(std::span<const std::uint8_t> blob);

// Protects the token and writes it to the token file, replacing any earlier one.
[[nodiscard]] base::Result<> Save(const std::string& token);

// The saved token; a missing token file is no error and gives "".
[[nodiscard]] base::Result<std::string> Load();

}  // namespace velmarin::secret
