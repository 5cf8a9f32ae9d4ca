/*
 * Converts between UTF-8 text and file system paths by way of the wide strings that Windows paths
 * hold natively.
 */
#include "platform/path.h"

#include "platform/win/win32.h"

namespace velmarin::platform {

std::filesystem::path fromUtf8(std::string_view utf8) { return std::filesystem::path(win::widen(utf8)); }

std::string toUtf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

}  // namespace velmarin::platform
