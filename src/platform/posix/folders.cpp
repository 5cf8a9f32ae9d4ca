/*
 * Picks each folder from environment variables, falling back to a fixed or home-based path;
 * nothing here creates the folder or checks that it exists.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmarin::platform {
namespace {

// Unset and empty both come back as an empty string, so one empty() test covers both.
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

std::filesystem::path PrivateTempDir() {
  if (std::string v = env("XDG_RUNTIME_DIR"); !v.empty()) return v;
  if (std::string v = env("XDG_CACHE_HOME"); !v.empty()) return v;
  std::string home = env("HOME");
  if (home.empty()) {
    // Never the shared /tmp: the account's own home from the user database.
    const passwd* conta = ::getpwuid(::getuid());
    // getpwuid gives null when the uid has no entry, hence the test before pw_dir is read.
    if (conta != nullptr && conta->pw_dir != nullptr) home = conta->pw_dir;
  }
  return std::filesystem::path(home) / ".cache";
}

std::filesystem::path UserConfigDir() {
  // XDG_CONFIG_HOME is returned as it stands; only the fallback gets ".config" appended, so
  // HOME=/home/u gives /home/u/.config.
  std::string v = env("XDG_CONFIG_HOME");
  if (!v.empty()) return v;
  std::string home = env("HOME");
  return std::filesystem::path(home.empty() ? "/tmp" : home) / ".config";
}

}  // namespace velmarin::platform
