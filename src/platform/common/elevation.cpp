#include "platform/elevation.h"

namespace velmarin::platform {

std::string psQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

std::string PowerShellElevation(std::string_view resultPath, std::string_view exe, std::string_view command) {
  return "$env:VELMARIN_BACKUP_RESULT='" + psQuote(resultPath) + "'; $p = Start-Process -FilePath '" + psQuote(exe) +
         "' -ArgumentList '" + psQuote(command) +
         "' -Verb RunAs -Wait -PassThru -WindowStyle Hidden; if ($null -eq $p) { exit 1 }; exit $p.ExitCode";
}

}  // namespace velmarin::platform
