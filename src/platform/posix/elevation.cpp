// Elevation through polkit: pkexec runs the copy as root after the system's
// prompt. pkexec clears the environment, so the result path reaches the copy
// as an argument of env, which sets it before running the executable.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/elevation.h"
#include "platform/process.h"

namespace velmarin::platform {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

}  // namespace

bool isElevated() { return ::geteuid() == 0; }

base::Result<int> LaunchElevated(const std::string& exe, const std::string& command, const std::string& resultPath) {
  Command pkexec;
  pkexec.program = kPkexec;
  pkexec.args = {"/usr/bin/env", "VELMARIN_BACKUP_RESULT=" + resultPath, exe, command};
  // The copy prints its outcome too; only the result file and the exit status count.
  VB_TRY_ASSIGN(const Collected ended, RunCollecting(pkexec));
  return ended.exitCode;
}

base::Result<std::filesystem::path> MakePrivateFolder(const std::filesystem::path& parent) {
  std::string pattern = (parent / "velmarin-backup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail("criar pasta temporária em " + parent.string() + ": " + std::strerror(errno));
  }
  return std::filesystem::path(pattern);
}

}  // namespace velmarin::platform
