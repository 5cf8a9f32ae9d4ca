#include <array>

#include "platform/elevation.h"

namespace velmarin::platform {
namespace {

// PowerShell ends a single-quoted string at any of these, not only at the ASCII quote
// (U+2018, U+2019, U+201A, U+201B in UTF-8), and reads any of them doubled as one.
constexpr std::array<std::string_view, 4> kAspasTipograficas = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                                                "\xE2\x80\x9B"};

}  // namespace

std::string psQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (text.front() == '\'') {
      out += "''";
      text.remove_prefix(1);
      continue;
    }
    bool aspa = false;
    for (std::string_view a : kAspasTipograficas) {
      if (text.starts_with(a)) {
        out.append(a).append(a);
        text.remove_prefix(a.size());
        aspa = true;
        break;
      }
    }
    if (!aspa) {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string PowerShellElevation(std::string_view resultPath, std::string_view exe, std::string_view command) {
  return "$env:VELMARIN_BACKUP_RESULT='" + psQuote(resultPath) + "'; $p = Start-Process -FilePath '" + psQuote(exe) +
         "' -ArgumentList '" + psQuote(command) +
         "' -Verb RunAs -Wait -PassThru -WindowStyle Hidden; if ($null -eq $p) { exit 1 }; exit $p.ExitCode";
}

}  // namespace velmarin::platform
