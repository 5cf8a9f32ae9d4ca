#pragma once

// C stdio streams opened on a filesystem path, whatever the system's path encoding.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace velmarin::platform {

// std::fopen for a path: nullptr with errno set on failure. `mode` is an ASCII
// stdio mode such as "rb" or "wbx" (create exclusively).
[[nodiscard]] std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// A stream closed when its owner lets go of it.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Writes `bytes` as the whole content of `path`, replacing what was there.
[[nodiscard]] base::Result<> WriteFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmarin::platform
