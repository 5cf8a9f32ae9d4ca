#pragma once

// The panel's window: a browser of the system in application mode (no address bar, no
// tabs) showing one page of the program's loopback server, owned by this process and
// closed by it. The page's address carries the window's secret in its fragment, so the
// address never goes on a command line, where other users of the machine could read it.

#include <functional>
#include <string>

#include "base/error.h"

namespace velmarin::platform {

struct WindowSettings {
  std::string title;  // the page's own title is what the window shows; kept for hosts that set one
  int width = 0;      // outer size, centred on the primary screen
  int height = 0;
  int minWidth = 0;  // where the host can hold the window to a minimum size
  int minHeight = 0;
};

// Whether this session can show windows at all (on Linux: DISPLAY or WAYLAND_DISPLAY is set).
[[nodiscard]] bool GraphicalSession();

// Asks the window to close. Safe from any thread, any number of times, also once the
// window is gone.
using CloseWindow = std::function<void()>;

// Opens a window on `url`, hands its close operation to `ready` once the window exists,
// and blocks until the window has been closed (by the user, or through the close
// operation). Fails, without calling `ready`, when no window can be started.
[[nodiscard]] base::Result<> OpenAppWindow(const std::string& url, const WindowSettings& settings,
                                           const std::function<void(CloseWindow)>& ready);

}  // namespace velmarin::platform
