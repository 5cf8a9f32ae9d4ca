#include "platform/common/named_lock.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "platform/win/win32.h"

// Named objects are kernel mutexes: "Local\\" names live in this logon session's namespace,
// "Global\\" names are machine-wide. Holding a name means having created the object and
// keeping its handle open; ownership of the mutex itself is never requested. The system
// closes the handle, and frees the name, when the process ends however it ends.

namespace velmarin::platform::detail {
namespace {

// The handles of the names this process holds, kept for its whole life and never closed.
void keepForLife(HANDLE h) {
  static std::mutex guard;
  static auto* held = new std::vector<HANDLE>();
  std::lock_guard lock(guard);
  held->push_back(h);
}

}  // namespace

base::Result<bool> holdOneName(std::string_view name) {
  std::wstring wname = win::widen(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.c_str());
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    if (h != nullptr) CloseHandle(h);
    return false;
  }
  if (h == nullptr) {
    if (err == ERROR_SUCCESS) return base::fail("CreateMutexW não retornou handle");
    return base::fail(win::systemError("CreateMutexW", err));
  }
  keepForLife(h);
  return true;
}

}  // namespace velmarin::platform::detail
