// The panel's window on Linux: Debian's Chromium in application mode, as a child of
// this process with a profile folder of this user. Chromium is not given the page's
// address, whose fragment holds the window's secret, since /proc/<pid>/cmdline is
// readable by every user: it opens a launcher file in a folder only this user can
// read, and the launcher sends it on to the address.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
#include "platform/folders.h"
#include "platform/posix/fd.h"
#include "platform/posix/path_search.h"
#include "platform/process.h"
#include "platform/window.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBrowsers[] = {"chromium", "chromium-browser"};
constexpr std::string_view kProfileFallback = "velmarin_backup";

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// The size of the X display's default screen, read through libX11 when the system has
// it (it is loaded only here, so that the program runs where there is no X at all).
std::optional<ScreenSize> screenSize() {
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return std::nullopt;
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  using DefaultScreen = int (*)(void*);
  using Dimension = int (*)(void*, int);
  auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
  auto screen = reinterpret_cast<DefaultScreen>(::dlsym(x11, "XDefaultScreen"));
  auto width = reinterpret_cast<Dimension>(::dlsym(x11, "XDisplayWidth"));
  auto height = reinterpret_cast<Dimension>(::dlsym(x11, "XDisplayHeight"));
  std::optional<ScreenSize> size;
  if (open != nullptr && close != nullptr && screen != nullptr && width != nullptr && height != nullptr) {
    if (void* display = open(nullptr); display != nullptr) {
      const int s = screen(display);
      size = ScreenSize{width(display, s), height(display, s)};
      close(display);
    }
  }
  ::dlclose(x11);
  return size;
}

// A new folder in this user's own temporary folder, for the launcher page.
base::Result<OwnedFolder> privateFolder() {
  std::string pattern = (TempDir() / "velmarin-painel-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(base::sysError("criar pasta", pattern, errno));
  }
  return OwnedFolder(pattern);
}

// Writes the page that sends the browser on to `url`, readable by this user only.
base::Result<fs::path> writeLauncher(const fs::path& folder, const std::string& url) {
  const fs::path path = folder / "painel.html";
  const std::string page = detail::launcherPage(url);
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::fail(base::sysError("criar", path, errno));
  VB_TRY(posix::writeAll(fd.get(), std::as_bytes(std::span(page)), path));
  return path;
}

// The browser's profile: a folder named after the executable in the user's configuration
// folder, which only this user may open.
base::Result<fs::path> profileFolder() {
  fs::path name(kProfileFallback);
  if (base::Result<std::string> exe = ExecutablePath(); exe && !fs::path(*exe).filename().empty()) {
    name = fs::path(*exe).filename();
  }
  const fs::path root = UserConfigDir();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::fail(base::sysError("criar pasta", root, ec));
  const fs::path folder = root / name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::sysError("criar pasta", folder, errno));
  }
  if (::chmod(folder.c_str(), 0700) != 0) return base::fail(base::sysError("proteger pasta", folder, errno));
  return folder;
}

std::vector<std::string> browserArgs(const fs::path& launcher, const fs::path& profile,
                                     const WindowSettings& settings) {
  std::vector<std::string> args = {
      "--app=file://" + launcher.string(),
      "--user-data-dir=" + profile.string(),
      "--window-size=" + std::to_string(settings.width) + "," + std::to_string(settings.height),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-translate",
      // Keeps the desktop's keyring out of it: the profile stores no passwords.
      "--password-store=basic",
  };
  if (const std::optional<ScreenSize> screen = screenSize()) {
    args.push_back("--window-position=" + std::to_string(std::max(0, (screen->width - settings.width) / 2)) + "," +
                   std::to_string(std::max(0, (screen->height - settings.height) / 2)));
  }
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  return args;
}

}  // namespace

bool GraphicalSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

base::Result<> OpenAppWindow(const std::string& url, const WindowSettings& settings,
                             const std::function<void(CloseWindow)>& ready) {
  fs::path browser;
  for (std::string_view name : kBrowsers) {
    if (browser = posix::FindProgram(name); !browser.empty()) break;
  }
  if (browser.empty()) return base::fail("navegador chromium não encontrado");
  VB_TRY_ASSIGN(const fs::path profile, profileFolder());
  VB_TRY_ASSIGN(const OwnedFolder folder, privateFolder());
  VB_TRY_ASSIGN(const fs::path launcher, writeLauncher(folder.path(), url));

  const base::Context window = base::Context::Background().withCancel();
  VB_TRY_ASSIGN(
      Process chromium,
      Process::Start(
          {.program = browser.string(), .args = browserArgs(launcher, profile, settings), .env = {}, .ctx = window}));
  // Chromium talks a lot on its error output; the pipe is kept empty so it never
  // blocks, and its last line explains a start that failed.
  std::string lastLine;
  std::thread reader([&chromium, &lastLine] {
    for (;;) {
      base::Result<std::optional<std::string>> line = chromium.readLine();
      if (!line || !*line) return;
      if (!(*line)->empty()) lastLine = std::move(**line);
    }
  });
  ready([window] { window.cancel(); });
  base::Result<int> code = chromium.wait();
  chromium.closeOutput();
  reader.join();
  if (!code) return base::fail(code.error());
  // Ended by the close operation, or closed by the user (status 0): the window did its work.
  if (window.done() || *code == 0) return {};
  return base::fail("chromium terminou com status " + std::to_string(*code) +
                    (lastLine.empty() ? std::string() : ": " + lastLine));
}

}  // namespace velmarin::platform
