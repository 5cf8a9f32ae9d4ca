#include "winsvc/elevate.h"

#include "platform/path.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/elevation.h"
#include "winsvc/manage.h"

namespace velmarin::winsvc {
namespace {

using base::fail;

const char* const kCancelada = "operação cancelada ou sem permissão de administrador";

std::string refused(std::string_view command) { return "comando não permitido: " + std::string(command); }

// The result file's content without surrounding white space; empty when it cannot be read.
std::string readResult(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

base::Result<> RunElevated(std::string_view command, const Deps& deps) {
  if (std::ranges::find(kComandos, command) == kComandos.end()) return fail(refused(command));
  if (deps.isElevated()) return dispatch(command, deps);
  return elevate(command, deps);
}

base::Result<> dispatch(std::string_view command, const Deps& deps) {
  if (command == "start") return Start(deps);
  if (command == "ensure") return ensureInstalled(deps);
  if (command == "install") return Install(deps);
  if (command == "uninstall") return Uninstall(deps);
  return fail(refused(command));
}

base::Result<> elevate(std::string_view command, const Deps& deps) {
  VB_TRY_ASSIGN(auto exe, deps.exePath());
  // A fresh folder of this user's own: the elevated copy writes with full rights,
  // so the file must not sit where another user could place a link or an old answer.
  VB_TRY_ASSIGN(auto folder, platform::MakePrivateFolder(deps.tempDir));
  const auto resultPath = folder / ("velmarin-backup-" + std::string(command) + ".txt");
  const auto launched = deps.launchElevated(exe, std::string(command), platform::toUtf8(resultPath));
  const bool launcherOk = launched && *launched == 0;
  const std::string result = readResult(resultPath);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (result.empty() || result == "ok") {
    if (launcherOk) return {};
    return fail(kCancelada);
  }
  return fail(result);
}

}  // namespace velmarin::winsvc
