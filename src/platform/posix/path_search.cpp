/*
 * Splits PATH at its colons and tests each folder in order, stopping at the first match.
 */
#include "platform/posix/path_search.h"

#include <cstdlib>
#include <string>

namespace velmarin::platform::posix {

namespace fs = std::filesystem;

fs::path FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry is skipped, not taken as the current folder: "/usr/bin::/bin" gives two
    // folders.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace velmarin::platform::posix
