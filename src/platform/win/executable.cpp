/*
 * Gives the running program's absolute path, first asking Windows for the module's file name and
 * then normalising it, with buffers sized to the answer.
 */
#include "platform/executable.h"

#include <windows.h>

#include "platform/win/win32.h"

namespace velmarin::platform {

base::Result<std::string> ExecutablePath() {
  // GetModuleFileNameW truncates silently when the buffer is short, so grow it until the
  // whole path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::fail(win::lastError("caminho do executável"));
    // A result equal to the buffer size means truncation, so the buffer goes from 260 to 520, 1040
    // and so on.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return base::fail(win::lastError("caminho absoluto do executável"));
  std::wstring full(size, L'\0');
  DWORD len = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  // The sizing call counts the terminator and this one does not: 21, then 20.
  if (len == 0 || len >= size) return base::fail(win::lastError("caminho absoluto do executável"));
  full.resize(len);
  return win::narrow(full);
}

}  // namespace velmarin::platform
