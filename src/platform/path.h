#pragma once

// The one crossing between text and file-system paths. Text that comes from the store, the
// portal, the page or the command line is UTF-8; a path is in the system's own encoding
// (UTF-16 on Windows, where building a path from a narrow string would read the bytes in the
// ANSI code page and turn "Cópias" into "CÃ³pias"). Every path made from such text, and
// every path shown or stored as text, goes through these two.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmarin::platform {

// The path named by UTF-8 text. Bytes that are not UTF-8 become U+FFFD on Windows and are
// kept as they are elsewhere.
[[nodiscard]] std::filesystem::path fromUtf8(std::string_view utf8);

// The path as UTF-8 text, in the system's separators.
[[nodiscard]] std::string toUtf8(const std::filesystem::path& path);

}  // namespace velmarin::platform
