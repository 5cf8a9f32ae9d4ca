#pragma once

// C stdio streams opened on a filesystem path, whatever the system's path encoding.

#include <cstdio>
#include <filesystem>

namespace velmarin::platform {

// std::fopen for a path: nullptr with errno set on failure. `mode` is an ASCII
// stdio mode such as "rb" or "wbx" (create exclusively).
[[nodiscard]] std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

}  // namespace velmarin::platform
