#pragma once

// The notification-area icon of the desktop process: it mirrors the service's state,
// announces runs and failures, and asks for the panel when the user clicks it.

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::tray {

// Shows the icon and runs it on the calling thread until the user chooses "Sair", its
// window is closed, or `fim` ends. Fails, before showing anything, when the pictures
// cannot be prepared or the icon cannot be shown.
[[nodiscard]] base::Result<> Run(const base::Context& fim);

// The open hook: called on the icon's thread when the user asks for the panel and no
// panel window was found to bring forward. It must return at once.
void SetOpen(std::function<void()> hook);

// A modal error box captioned "Velmarin Backup" (standard error where no window can be
// shown); needs no running icon.
void MessageBox(std::string_view texto);

}  // namespace velmarin::tray
