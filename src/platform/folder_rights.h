#pragma once

// Letting every local user modify a folder and what it holds (the data folder that
// the service and each user's desktop process share).

#include <filesystem>
#include <vector>

#include "platform/process.h"

namespace velmarin::platform {

// The commands that grant the local users group modify rights on the folder,
// recursively and for what is created in it later, to be run in this order:
// icacls on Windows; on POSIX setfacl (a default ACL) where it is installed, else
// the group "users" with group write and the set-group-id bit on the folders.
[[nodiscard]] std::vector<Command> UsersModifyCommands(const std::filesystem::path& folder);

}  // namespace velmarin::platform
