#pragma once

// Finding a program along PATH, since child processes are started from a path as given.

#include <filesystem>
#include <string_view>

namespace velmarin::platform::posix {

// The first regular file `name` in the folders of PATH (/usr/bin:/bin when PATH is unset
// or empty); an empty path when there is none.
[[nodiscard]] std::filesystem::path FindProgram(std::string_view name);

}  // namespace velmarin::platform::posix
