/*
 * Looks up one environment variable through wide strings; a missing one stays nullopt, not an
 * empty string.
 */
#include "platform/env.h"

#include "platform/win/win32.h"

namespace velmarin::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::optional<std::wstring> value = win::getEnv(win::widen(name).c_str());
  if (!value) return std::nullopt;
  return win::narrow(*value);
}

}  // namespace velmarin::platform
