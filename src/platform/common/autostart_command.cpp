#include "platform/common/autostart_command.h"

namespace velmarin::platform::detail {

std::string autostartCommand(std::string_view quotedPath) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on operator+ chains at -O2.
  std::string command;
  command.reserve(quotedPath.size() + 20);
  command += '"';
  command += quotedPath;
  command += "\" tray --minimized";
  return command;
}

}  // namespace velmarin::platform::detail
