// Detached scripts on Windows: Windows PowerShell from the system folder runs the file,
// with no window and outside any job of ours, and nobody waits for it.

#include <windows.h>

#include "platform/path.h"
#include "platform/script.h"
#include "platform/win/command_line.h"
#include "platform/win/win32.h"

namespace velmarin::platform {

std::string ScriptExtension() { return ".ps1"; }

base::Result<> StartScriptDetached(const std::filesystem::path& script, const std::vector<std::string>& args) {
  const std::string program = win::powerShellPath();
  std::vector<std::string> all = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                                  "-File",      toUtf8(script)};
  all.insert(all.end(), args.begin(), args.end());
  const std::wstring application = win::widen(program);
  std::wstring commandLine = win::QuoteCommandLine(program, all);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const auto iniciar = [&](DWORD flags) {
    return CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &si, &pi) != 0;
  };
  // Out of a job this process may belong to, which could end the script together with it;
  // a job that allows no breakaway is left as it is.
  const bool iniciado = iniciar(CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB) ||
                        (GetLastError() == ERROR_ACCESS_DENIED && iniciar(CREATE_NO_WINDOW));
  if (!iniciado) return base::fail(win::lastError("iniciar " + program));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace velmarin::platform
