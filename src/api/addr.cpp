/*
 * Consults the environment at every call, so no address is cached between calls.
 */
#include "api/addr.h"

#include <cstdlib>

namespace velmarin::api {

std::string StatusAddr() {
  const char* env = std::getenv("VELMARIN_STATUS_ADDR");
  if (env != nullptr && *env != '\0') return env;
  return "127.0.0.1:8765";
}

}  // namespace velmarin::api
