#include <cstdlib>
#include <string_view>

#include "platform/folder_rights.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

// The program's path along PATH (child processes are started from a path as given).
fs::path findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace

std::vector<Command> UsersModifyCommands(const fs::path& folder) {
  const std::string dir = folder.string();
  if (const fs::path setfacl = findProgram("setfacl"); !setfacl.empty()) {
    return {{.program = setfacl.string(), .args = {"-R", "-m", "g:users:rwX,d:g:users:rwX", dir}}};
  }
  const auto tool = [](std::string_view name) {
    const fs::path p = findProgram(name);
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
