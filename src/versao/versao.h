#pragma once

// The program's version identity: the release number shown to people, the build number that
// decides which executable is newer, and the build date-time. The values are fixed at build
// time; the overloads taking texts format other values the same way.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace velmarin::versao {

// Release number shown to people ("1.0.0").
extern const std::string_view Versao;
// Build number, a decimal integer kept as text ("27").
extern const std::string_view Build;
// Build date-time, RFC 3339 with offset ("2026-10-15T12:57:51-03:00").
extern const std::string_view BuildData;

// The build number as an integer; 0 when the text is not a decimal integer.
[[nodiscard]] std::int64_t NumeroBuild();
[[nodiscard]] std::int64_t NumeroBuild(std::string_view build);

// The build instant; the zero time (base::SysTime{}) when the text is not RFC 3339.
[[nodiscard]] base::SysTime DataBuild();
[[nodiscard]] base::SysTime DataBuild(std::string_view buildData);

// The agent version reported to the portal and compared by the updater: "1.0.<build>".
[[nodiscard]] std::string Completa();
[[nodiscard]] std::string Completa(std::string_view build);

// "Versão 1.0.0 · build 27 · 15/10/2026 12:57" (local time); without the date part when the
// build date does not parse or is the zero time.
[[nodiscard]] std::string Texto();
[[nodiscard]] std::string Texto(std::string_view versao, std::string_view build, std::string_view buildData);

}  // namespace velmarin::versao
