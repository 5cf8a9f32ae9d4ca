/*
 * Resolves the kernel's /proc/self/exe link, so the answer does not depend on argv[0] or the
 * working directory.
 */
#include "platform/executable.h"

#include <filesystem>
#include <system_error>

namespace velmarin::platform {

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("caminho do executável: " + ec.message());
  return exe.string();
}

}  // namespace velmarin::platform
