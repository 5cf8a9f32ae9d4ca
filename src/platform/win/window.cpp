// The panel's window on Windows: Microsoft Edge in application mode, as a child of this
// process with a profile folder of this user. As on Linux, the browser is not given the
// page's address (its fragment holds the window's secret): it opens a launcher page in a
// folder of the user's temporary folder, which only this user can read, and the launcher
// sends it on to the address.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/common/launcher_page.h"
#include "platform/common/owned_folder.h"
#include "platform/executable.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/win/win32.h"
#include "platform/window.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProfileFallback = "velmarin_backup";

// Edge's usual places: the per-machine installation under either program folder.
fs::path findEdge() {
  for (const wchar_t* root : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
    const std::optional<std::wstring> dir = win::getEnv(root);
    if (!dir || dir->empty()) continue;
    const fs::path edge = fs::path(*dir) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (fs::is_regular_file(edge, ec)) return edge;
  }
  return {};
}

// A new folder in this user's own temporary folder, for the launcher page.
base::Result<OwnedFolder> privateFolder() {
  std::array<std::uint8_t, 8> tag{};
  VB_TRY(RandomBytes(tag));
  std::string name = "velmarin-painel-";
  for (std::uint8_t b : tag) name += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 0xf]};
  const fs::path path = TempDir() / name;
  if (!CreateDirectoryW(path.c_str(), nullptr)) return base::fail(win::lastError("criar pasta " + toUtf8(path)));
  return OwnedFolder(path);
}

base::Result<fs::path> writeLauncher(const fs::path& folder, const std::string& url) {
  const fs::path path = folder / L"painel.html";
  const std::string page = detail::launcherPage(url);
  std::FILE* f = OpenFile(path, "wbx");
  if (f == nullptr) return base::fail(base::sysError("criar", path, errno));
  const bool written = std::fwrite(page.data(), 1, page.size(), f) == page.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !written) return base::fail(base::sysError("gravar", path, written ? errno : err));
  return path;
}

// The browser's profile: a folder named after the executable in the user's AppData.
base::Result<fs::path> profileFolder() {
  fs::path name(kProfileFallback);
  if (base::Result<std::string> exe = ExecutablePath(); exe && !fromUtf8(*exe).filename().empty()) {
    name = fromUtf8(*exe).filename();
  }
  const fs::path folder = UserConfigDir() / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(base::sysError("criar pasta", folder, ec));
  return folder;
}

std::string fileURL(const fs::path& path) {
  std::string text = toUtf8(path);
  std::ranges::replace(text, '\\', '/');
  return "file:///" + text;
}

std::vector<std::string> browserArgs(const fs::path& launcher, const fs::path& profile,
                                     const WindowSettings& settings) {
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  return {
      "--app=" + fileURL(launcher),
      "--user-data-dir=" + toUtf8(profile),
      "--window-size=" + std::to_string(settings.width) + "," + std::to_string(settings.height),
      "--window-position=" + std::to_string(std::max(0, (screenWidth - settings.width) / 2)) + "," +
          std::to_string(std::max(0, (screenHeight - settings.height) / 2)),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
  };
}

}  // namespace

bool GraphicalSession() {
  // A service's window station is invisible; a logged-on user's is not.
  USEROBJECTFLAGS flags{};
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) return false;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), nullptr)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

base::Result<> OpenAppWindow(const std::string& url, const WindowSettings& settings,
                             const std::function<void(CloseWindow)>& ready) {
  const fs::path edge = findEdge();
  if (edge.empty()) return base::fail("navegador Microsoft Edge não encontrado");
  VB_TRY_ASSIGN(const fs::path profile, profileFolder());
  VB_TRY_ASSIGN(const OwnedFolder folder, privateFolder());
  VB_TRY_ASSIGN(const fs::path launcher, writeLauncher(folder.path(), url));

  const base::Context window = base::Context::Background().withCancel();
  VB_TRY_ASSIGN(
      Process browser,
      Process::Start(
          {.program = toUtf8(edge), .args = browserArgs(launcher, profile, settings), .env = {}, .ctx = window}));
  // The pipe is kept empty so the browser never blocks on it.
  std::thread reader([&browser] {
    for (;;) {
      base::Result<std::optional<std::string>> line = browser.readLine();
      if (!line || !*line) return;
    }
  });
  ready([window] { window.cancel(); });
  base::Result<int> code = browser.wait();
  browser.closeOutput();
  reader.join();
  if (!code) return base::fail(code.error());
  if (window.done() || *code == 0) return {};
  return base::fail("Microsoft Edge terminou com status " + std::to_string(*code));
}

}  // namespace velmarin::platform
