#pragma once

// Native dialogs for choosing files and folders. The panel's page cannot see full local
// paths through the browser's own file inputs, so the program shows the system's dialog
// in a process of its own and reads the chosen paths back. Each call blocks until the
// user closes its dialog and holds no lock, so several may run at once.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::platform {

// What a file pick offers: a filter in the Windows Forms form (label and pattern pairs,
// all separated by "|") and whether several files may be chosen.
struct FiltroArquivos {
  std::string filtro;
  bool varios = false;
};

// The kinds the page asks for, compared exactly: "firebird" (a database file), "gbak"
// and "pgdump" (the tools) choose one file; anything else chooses any number of files.
[[nodiscard]] FiltroArquivos fileFilter(std::string_view kind);

// The chosen files' full paths in the dialog's order; empty when the user cancelled or
// there is no graphical session. An error when the dialog's program could not run.
// The dialog is closed, as if cancelled, when `ctx` ends (its window went away).
[[nodiscard]] base::Result<std::vector<std::string>> PickFiles(std::string_view kind,
                                                               const base::Context& ctx = base::Context::Background());

// The chosen folder, the dialog opening at `inicio` (may be empty); empty when the user
// cancelled or there is no graphical session. An error when the dialog's program could
// not run. The dialog is closed, as if cancelled, when `ctx` ends.
[[nodiscard]] base::Result<std::string> PickFolder(std::string_view inicio,
                                                   const base::Context& ctx = base::Context::Background());

}  // namespace velmarin::platform
