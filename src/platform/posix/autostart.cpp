#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>

#include "platform/common/autostart_command.h"
#include "platform/executable.h"
#include "platform/folders.h"
#include "platform/posix/fd.h"

// The logon start is an XDG autostart entry in the user's configuration folder. Its Exec value
// follows the desktop-entry rules: inside double quotes '"', '`', '$' and '\' take a
// backslash, a literal '%' is doubled, and the file's string escaping doubles every backslash
// once more.

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

fs::path entryPath() { return UserConfigDir() / "autostart" / "velmarin-backup.desktop"; }

std::string quoteForExec(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string escapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

base::Result<std::string> AutostartCommand() {
  VB_TRY_ASSIGN(std::string path, ExecutablePath());
  // A line break would end the entry's line and let the rest of the path become entries.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return base::fail("caminho do executável com caractere de controle: " + path);
  }
  return detail::autostartCommand(quoteForExec(path));
}

base::Result<> EnableAutostart() {
  VB_TRY_ASSIGN(std::string command, AutostartCommand());
  fs::path path = entryPath();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail(base::sysError("mkdir", path.parent_path(), ec.value()));
  std::string entry = "[Desktop Entry]\nType=Application\nName=Velmarin Backup\nExec=" + escapeValue(command) +
                      "\nX-GNOME-Autostart-enabled=true\n";
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::fail(base::sysError("open", path, errno));
  return posix::writeAll(fd.get(), std::as_bytes(std::span(entry)), path);
}

base::Result<> DisableAutostart() {
  fs::path path = entryPath();
  if (::unlink(path.c_str()) != 0) return base::fail(base::sysError("remove", path, errno));
  return {};
}

}  // namespace velmarin::platform
