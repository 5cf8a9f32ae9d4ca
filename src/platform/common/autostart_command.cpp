#include "platform/common/autostart_command.h"

namespace velmarin::platform::detail {

std::string autostartCommand(std::string_view quotedPath) {
  return "\"" + std::string(quotedPath) + "\" tray --minimized";
}

}  // namespace velmarin::platform::detail
