#pragma once

// What the Windows tests share: the helper program built beside them, started as a child
// through the platform's own Process, and a look at whether another process is still alive.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win/win32.h"

namespace velmarin::platform::wintest {

// The folder of the running test program.
inline std::filesystem::path programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return std::filesystem::path(path).parent_path();
}

inline std::string helperPath() { return win::narrow((programFolder() / "velmarin_win_helper.exe").wstring()); }

inline Command helper(std::vector<std::string> args, base::Context ctx = base::Context::Background()) {
  return Command{.program = helperPath(), .args = std::move(args), .env = {}, .ctx = std::move(ctx)};
}

inline Process start(const Command& cmd) {
  auto p = Process::Start(cmd);
  if (!p) throw std::runtime_error(p.error().text());
  return std::move(*p);
}

// The next line, or "<end>" / "<error: …>".
inline std::string nextLine(Process& p) {
  auto line = p.readLine();
  if (!line) return "<error: " + line.error().text() + ">";
  return *line ? **line : "<end>";
}

inline std::vector<std::string> readAll(Process& p) {
  std::vector<std::string> lines;
  for (std::string line = nextLine(p); line != "<end>" && !line.starts_with("<error"); line = nextLine(p)) {
    lines.push_back(line);
  }
  return lines;
}

// Waits up to `timeout` for the process with this id to end; true when it has (or is gone).
inline bool endsWithin(DWORD pid, DWORD timeoutMs) {
  win::UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h.valid()) return true;
  return WaitForSingleObject(h.get(), timeoutMs) == WAIT_OBJECT_0;
}

inline bool runningUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

inline void kill(DWORD pid) {
  win::UniqueHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (h.valid()) TerminateProcess(h.get(), 1);
}

}  // namespace velmarin::platform::wintest
