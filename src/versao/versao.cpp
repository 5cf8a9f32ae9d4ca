/*
 * Holds the version texts fixed at build time and derives the build number, the build instant and
 * the display strings from them. Each function without arguments hands those texts to its
 * overload, so both follow the same rules. Text that does not parse becomes a zero value instead
 * of an error, and the callers here rely on that.
 */
#include "versao/versao.h"

#include <charconv>

#include "versao/valores.h"

namespace velmarin::versao {

const std::string_view Versao = VELMARIN_VERSAO_TEXTO;
const std::string_view Build = VELMARIN_BUILD_TEXTO;
const std::string_view BuildData = VELMARIN_BUILD_DATA_TEXTO;

std::int64_t NumeroBuild() { return NumeroBuild(Build); }

std::int64_t NumeroBuild(std::string_view build) {
  // A decimal integer with an optional sign and nothing around it; anything else counts as 0.
  if (build.starts_with('+')) {
    build.remove_prefix(1);
    // from_chars reads a minus sign itself, so without this test "+-5" would count as -5.
    if (build.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), value);
  // The end must be reached too, or "27b" would pass as 27.
  if (ec != std::errc() || end != build.data() + build.size() || build.empty()) return 0;
  return value;
}

base::SysTime DataBuild() { return DataBuild(BuildData); }

base::SysTime DataBuild(std::string_view buildData) { return base::parseRFC3339(buildData).value_or(base::SysTime{}); }

std::string Completa() { return Completa(Build); }

// The prefix is fixed and does not follow Versao; only the build moves, so "27" gives "1.0.27" and
// unreadable text gives "1.0.0".
std::string Completa(std::string_view build) { return "1.0." + std::to_string(NumeroBuild(build)); }

std::string Texto() { return Texto(Versao, Build, BuildData); }

std::string Texto(std::string_view versao, std::string_view build, std::string_view buildData) {
  std::string text = "Versão " + std::string(versao) + " · build " + std::to_string(NumeroBuild(build));
  base::SysTime when = DataBuild(buildData);
  // The zero time is what DataBuild gives for an unreadable date, so it serves as the mark for
  // leaving the date out.
  if (when != base::SysTime{}) text += " · " + base::formatLocal(when, "%d/%m/%Y %H:%M");
  return text;
}

}  // namespace velmarin::versao
