#pragma once

// Where the service's status API listens and where its consumers ask it.

#include <string>

namespace velmarin::api {

// "127.0.0.1:8765", or the loopback host:port in env VELMARIN_STATUS_ADDR when
// set and not empty (so that tests running side by side do not collide).
[[nodiscard]] std::string StatusAddr();

}  // namespace velmarin::api
