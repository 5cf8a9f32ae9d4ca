#include <cstdlib>
#include <string>

#include "platform/folder_rights.h"

namespace velmarin::platform {

std::vector<Command> UsersModifyCommands(const std::filesystem::path& folder) {
  const char* root = std::getenv("SystemRoot");
  const std::string windows = root != nullptr && *root != '\0' ? root : "C:\\Windows";
  // *S-1-5-32-545 is the local Users group under any language; (OI)(CI)M: modify, inherited
  // by files and subfolders; /T recursive, /C on past errors, /Q quiet.
  return {{.program = windows + "\\System32\\icacls.exe",
           .args = {folder.string(), "/grant", "*S-1-5-32-545:(OI)(CI)M", "/T", "/C", "/Q"}}};
}

}  // namespace velmarin::platform
