#pragma once

// Small text helpers every module needs: blanks around a text, ASCII case, and the
// "<op> <path>: <system reason>" form of a failed system call on a path.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace velmarin::base {

// The text without the blanks (space, tab, line feed, carriage return, vertical tab,
// form feed) around it.
[[nodiscard]] std::string_view trim(std::string_view text);

// The text with A to Z lower-cased; every other byte, UTF-8 included, as it was.
[[nodiscard]] std::string lowerASCII(std::string_view text);

// "<op> <path>: <reason>", the reason being the system's own text for an errno value
// or an error code, and the path in UTF-8.
[[nodiscard]] Error sysError(std::string_view op, const std::filesystem::path& path, int errnum);
[[nodiscard]] Error sysError(std::string_view op, const std::filesystem::path& path, std::error_code ec);

}  // namespace velmarin::base
