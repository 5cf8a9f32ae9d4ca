/*
 * Builds, without running them, the commands that open a folder to the group "users": one setfacl
 * call when that program is found, else three tools in order.
 */
#include <string_view>

#include "platform/folder_rights.h"
#include "platform/posix/path_search.h"

namespace velmarin::platform {

namespace fs = std::filesystem;
using posix::FindProgram;

std::vector<Command> UsersModifyCommands(const fs::path& folder) {
  const std::string dir = folder.string();
  if (const fs::path setfacl = FindProgram("setfacl"); !setfacl.empty()) {
    // Capital X adds execute only on folders and on files already executable by someone; the "d:"
    // entry is the default that new items inherit.
    return {{.program = setfacl.string(), .args = {"-R", "-m", "g:users:rwX,d:g:users:rwX", dir}}};
  }
  const auto tool = [](std::string_view name) {
    const fs::path p = FindProgram(name);
    return p.empty() ? "/usr/bin/" + std::string(name) : p.string();
  };
  return {
      {.program = tool("chgrp"), .args = {"-R", "users", dir}},
      {.program = tool("chmod"), .args = {"-R", "g+rwX", dir}},
      // New files then belong to the group as well.
      {.program = tool("find"), .args = {dir, "-type", "d", "-exec", "chmod", "g+s", "{}", "+"}},
  };
}

}  // namespace velmarin::platform
