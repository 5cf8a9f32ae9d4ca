/*
 * Copies the variable out of getenv's storage, keeping unset apart from set but empty.
 */
#include "platform/env.h"

#include <cstdlib>

namespace velmarin::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace velmarin::platform
