/*
 * Reads and changes the environment through the C library, and answers the two platform questions
 * with constants.
 */
#include <cstdlib>

#include "testkit/env.h"
#include "testkit/testkit.h"

namespace velmarin::testkit::env {

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Null means unset; a variable set to an empty text gives an empty string instead.
  if (!v) return std::nullopt;
  return std::string(v);
}

void set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace velmarin::testkit::env

namespace velmarin::testkit {

bool underWine() { return false; }

bool hasPermissionBits() { return true; }

}  // namespace velmarin::testkit
