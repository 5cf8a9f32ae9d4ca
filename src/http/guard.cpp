/*
 * Builds a guard that owns copies of the header name and secret and checks them against each
 * request it is given.
 */
#include "http/guard.h"

#include <vector>

namespace velmarin::http {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences accumulate instead of ending the loop, so an early mismatch costs as much as a
    // late one.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Guard RequireHeader(std::string name, std::string secret) {
  return [name = std::move(name), secret = std::move(secret)](const Request& req) -> std::optional<Response> {
    const std::vector<std::string> values = req.headerValues(name);
    if (values.size() == 1 && ConstantTimeEqual(values.front(), secret)) return std::nullopt;
    return TextAnswer(401, "Unauthorized\n");
  };
}

}  // namespace velmarin::http
