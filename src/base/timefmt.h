#pragma once

// Text forms of instants used across the store, the logs and the portal:
// RFC 3339 with seconds (local time with its offset, or UTC with "Z"),
// days as YYYY-MM-DD and hours as HH:MM:SS in local time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::base {

using SysTime = std::chrono::system_clock::time_point;

[[nodiscard]] std::string rfc3339Local(SysTime t);  // 2026-10-15T12:57:51-03:00
[[nodiscard]] std::string rfc3339UTC(SysTime t);    // 2026-10-15T15:57:51Z
[[nodiscard]] std::string dayLocal(SysTime t);      // 2026-10-15
[[nodiscard]] std::string hourLocal(SysTime t);     // 12:57:51
// Local "YYYY-MM-DD HH:MM:SS", the stamp of the diagnostic log files.
[[nodiscard]] std::string logStampLocal(SysTime t);
// Formats the local broken-down time of t with strftime-style `format`.
[[nodiscard]] std::string formatLocal(SysTime t, const char* format);

// Parses RFC 3339 ("T" or "t", optional fraction, "Z" or ±HH:MM); nothing when malformed.
[[nodiscard]] std::optional<SysTime> parseRFC3339(std::string_view text);

}  // namespace velmarin::base
