#pragma once

// The page a panel window is opened on: it sends the browser on to the panel's
// address, so that the address (and the secret in it) never appears on a
// command line other users can read.

#include <string>
#include <string_view>

namespace velmarin::platform::detail {

// The page's text, with `url` escaped for an HTML attribute.
[[nodiscard]] std::string launcherPage(std::string_view url);

}  // namespace velmarin::platform::detail
