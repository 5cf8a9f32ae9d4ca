#include "platform/host.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace velmarin::platform {

std::string HostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return {};
  name.back() = '\0';  // a truncated name need not be terminated
  return name.data();
}

}  // namespace velmarin::platform
