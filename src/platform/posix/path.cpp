#include "platform/path.h"

namespace velmarin::platform {

// Paths here are byte strings, and the program's text is UTF-8: nothing to convert.
std::filesystem::path fromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string toUtf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace velmarin::platform
