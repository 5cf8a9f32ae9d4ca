#include "platform/folders.h"

#include <cstdlib>
#include <string>

namespace velmarin::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::filesystem::path ProgramDataDir() {
  std::string v = env("ProgramData");
  return v.empty() ? std::filesystem::path("/var/lib") : std::filesystem::path(v);
}

std::filesystem::path TempDir() {
  std::string v = env("TMPDIR");
  return v.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(v);
}

std::filesystem::path UserConfigDir() {
  std::string v = env("XDG_CONFIG_HOME");
  if (!v.empty()) return v;
  std::string home = env("HOME");
  return std::filesystem::path(home.empty() ? "/tmp" : home) / ".config";
}

}  // namespace velmarin::platform
