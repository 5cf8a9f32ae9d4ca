#pragma once

// What both transports of the HTTP client share: the checks a request passes before
// anything is sent, and the address as error texts may show it. Internal to the client.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace velmarin::base::detail {

[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// Headers the transport computes or must not add on its own: entries with these names are
// dropped from the caller's list.
[[nodiscard]] bool ownedByClient(std::string_view name);

// A failure for the first header whose name or value could split the request (CR, LF, NUL,
// a colon or nothing in the name). The text names the header, never its value.
[[nodiscard]] std::optional<Error> checkHeaders(const HttpHeaders& headers);

// The address without its query and fragment: a presigned address carries its signature in
// the query, so error texts show only this.
[[nodiscard]] std::string redactURL(std::string_view url);

}  // namespace velmarin::base::detail
