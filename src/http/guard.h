#pragma once

// Guards a server's routes can stand behind. The panel's API belongs to one desktop
// user's window: its page sends the window's secret in a header on every /api/ call,
// and a call without it (another user of the same machine, another program) is refused.

#include <string>
#include <string_view>

#include "http/router.h"

namespace velmarin::http {

// Whether the texts are equal, in a time that depends on their lengths only, so that
// timing the answers tells nothing about how much of a secret a guess got right.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Refuses with 401 a request that does not carry exactly one header `name` whose value is `secret`.
[[nodiscard]] Guard RequireHeader(std::string name, std::string secret);

}  // namespace velmarin::http
