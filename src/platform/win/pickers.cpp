// The dialogs on Windows: Windows Forms dialogs shown by a hidden PowerShell process, which
// writes the chosen paths to its standard output. The scripts set that output to UTF-8, so
// accented names come back as the file system holds them.

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/pickers.h"
#include "platform/process.h"
#include "platform/win/picker_commands.h"
#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

// Opens both scripts, because the encoding has to be set before the first path is written.
constexpr const char* kUtf8 = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";
// The dialog's owner, a topmost form kept minimized and off the taskbar: the dialog takes its
// place above other windows from it, though the hidden process has no window to show. Each script
// disposes of it last.
constexpr const char* kDono =
    "$dono = New-Object System.Windows.Forms.Form -Property @{TopMost = $true; "
    "WindowState = 'Minimized'; ShowInTaskbar = $false}; ";

// The text as a PowerShell single-quoted literal: every single quote doubled, nothing else
// changed, so the text is data and never ends the literal early.
std::string psLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Windows Forms dialogs need a single-threaded apartment, hence -STA. Whatever reaches the output
// is read as a path, so -NoProfile keeps a profile script from printing there, and standard error,
// which would otherwise share the pipe, is discarded.
Command powershell(const std::string& script, std::vector<EnvVar> env, const base::Context& ctx) {
  return {.program = win::powerShellPath(),
          .args = {"-NoProfile", "-STA", "-Command", script},
          .env = std::move(env),
          .ctx = ctx,
          .errors = StdErr::Discarded};
}

// A cancelled dialog still ends with status 0 and prints nothing, so it comes back as empty
// output; only a non-zero status is an error.
base::Result<std::string> run(const Command& cmd) {
  VB_TRY_ASSIGN(const Collected feito, RunCollecting(cmd));
  if (feito.exitCode != 0) return base::fail("powershell terminou com status " + std::to_string(feito.exitCode));
  return feito.output;
}

}  // namespace

namespace win {

// The script text is the same for every kind: the filter and the multiple-selection flag travel as
// environment variables, which PowerShell reads as values and does not parse as code.
Command filePickerCommand(std::string_view kind, const base::Context& ctx) {
  const FiltroArquivos filtro = fileFilter(kind);
  const std::string script = std::string(kUtf8) +
                             "Add-Type -AssemblyName System.Windows.Forms; "
                             "$d = New-Object System.Windows.Forms.OpenFileDialog; "
                             "$d.Multiselect = ($env:VELMARIN_MULTI -eq '1'); "
                             "$d.Filter = $env:VELMARIN_FILTER; $d.Title = 'Selecionar'; " +
                             kDono +
                             "if ($d.ShowDialog($dono) -eq 'OK') { $d.FileNames | ForEach-Object { $_ } }; "
                             "$dono.Dispose()";
  return powershell(script, {{"VELMARIN_FILTER", filtro.filtro}, {"VELMARIN_MULTI", filtro.varios ? "1" : "0"}}, ctx);
}

Command folderPickerCommand(std::string_view inicio, const base::Context& ctx) {
  const std::string script = std::string(kUtf8) +
                             "Add-Type -AssemblyName System.Windows.Forms; "
                             "$d = New-Object System.Windows.Forms.FolderBrowserDialog; "
                             "$d.Description = 'Pasta do backup'; $d.ShowNewFolderButton = $true; "
                             "$d.SelectedPath = " +
                             psLiteral(inicio) + "; " + kDono +
                             "if ($d.ShowDialog($dono) -eq 'OK') { $d.SelectedPath }; $dono.Dispose()";
  return powershell(script, {}, ctx);
}

}  // namespace win

// Cancelling gives an empty list, not an error.
base::Result<std::vector<std::string>> PickFiles(std::string_view kind, const base::Context& ctx) {
  VB_TRY_ASSIGN(const std::string saida, run(win::filePickerCommand(kind, ctx)));
  std::vector<std::string> caminhos;
  // With "a\r\nb\r\n" the passes start at 0, 3 and 6: the first two give "a" and "b" once trimmed
  // of the carriage return, and the last finds an empty line, which is skipped. With no newline
  // left, fim is the size, so inicio passes it and the loop ends.
  for (std::size_t inicio = 0; inicio <= saida.size();) {
    std::size_t fim = saida.find('\n', inicio);
    if (fim == std::string::npos) fim = saida.size();
    const std::string_view linha = base::trim(std::string_view(saida).substr(inicio, fim - inicio));
    if (!linha.empty()) caminhos.emplace_back(linha);
    inicio = fim + 1;
  }
  return caminhos;
}

// An empty string means that the dialog was cancelled, so callers must check for it before using
// the result as a folder.
base::Result<std::string> PickFolder(std::string_view inicio, const base::Context& ctx) {
  VB_TRY_ASSIGN(const std::string saida, run(win::folderPickerCommand(inicio, ctx)));
  return std::string(base::trim(saida));
}

}  // namespace velmarin::platform
