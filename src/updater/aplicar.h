#pragma once

// The hand-off of a verified release to its installer: a script, written to the user's
// folder and started apart from this process, stops the desktop processes, runs the
// installer with administrator rights (twice at most: "/S /UPDATE", then "/S"), logs what
// happened and starts the desktop mode again. This process ends right after the start,
// so that the installer can replace its executable.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmarin::updater {

// Writes the hand-off script for `instalador` (release `versao`) and starts it; returns
// once it has started, without waiting for it.
[[nodiscard]] base::Result<> Aplicar(const std::filesystem::path& instalador, const std::string& versao);

namespace detail {

// Everything the script works with.
struct Entrega {
  std::filesystem::path instalador;
  std::string versao;
  std::filesystem::path exeDestino;        // the installed executable, started again afterwards
  std::string processo;                    // the name of the desktop processes to stop
  std::filesystem::path logTemporario;     // the script's own log, beside it
  std::filesystem::path logCompartilhado;  // updater.log in the data folder
  std::filesystem::path setupLog;          // the installer's own log, copied on failure
};

// The install folder when the running executable's cannot be told: "Velmarin Backup" under
// the ProgramFiles folder.
[[nodiscard]] std::filesystem::path defaultInstallDir();

// The Windows PowerShell script. Every value sits in a single-quoted literal, where
// PowerShell expands nothing, with its quotes doubled.
[[nodiscard]] std::string montarScript(const Entrega& e);

// The same steps for /bin/sh: a fixed text that receives every value as an argument
// (argumentosShell) and only ever expands them inside double quotes.
extern const std::string_view kScriptShell;
[[nodiscard]] std::vector<std::string> argumentosShell(const Entrega& e);

// Writes this system's script as "apply-update" in `pasta` (created when missing) and
// starts it detached.
[[nodiscard]] base::Result<> entregar(const Entrega& e, const std::filesystem::path& pasta);

}  // namespace detail
}  // namespace velmarin::updater
