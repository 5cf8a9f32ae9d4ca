/*
 * Turns the program's start at logon on or off for the current user by writing or deleting one
 * registry value. The command is worked out from the running executable, so enabling again after
 * the program has moved replaces the old path.
 */
#include "platform/autostart.h"

#include <windows.h>

#include "platform/common/autostart_command.h"
#include "platform/executable.h"
#include "platform/win/win32.h"

// The logon start is the value "VelmarinBackup" under the user's Run key. A Windows path
// cannot contain a double quote, so the path goes between quotes as it is.

namespace velmarin::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"VelmarinBackup";

class RunKey {
 public:
  ~RunKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  [[nodiscard]] base::Result<> open() {
    // KEY_SET_VALUE is enough both to write and to delete a value; the key is opened here, not
    // created.
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key_);
    if (rc != ERROR_SUCCESS) {
      key_ = nullptr;
      return base::fail(win::systemError(static_cast<DWORD>(rc)));
    }
    return {};
  }
  [[nodiscard]] HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

base::Result<std::string> AutostartCommand() {
  VB_TRY_ASSIGN(std::string exe, ExecutablePath());
  return detail::autostartCommand(exe);
}

base::Result<> EnableAutostart() {
  VB_TRY_ASSIGN(std::string command, AutostartCommand());
  RunKey key;
  VB_TRY(key.open());
  std::wstring data = win::widen(command);
  // REG_SZ data is counted in bytes, terminator included: a 10-character command gives (10 + 1) *
  // 2 = 22.
  auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  LSTATUS rc = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return base::fail(win::systemError(static_cast<DWORD>(rc)));
  return {};
}

base::Result<> DisableAutostart() {
  RunKey key;
  VB_TRY(key.open());
  // An absent value is reported as an error too, so disabling twice fails the second time.
  LSTATUS rc = RegDeleteValueW(key.get(), kValueName);
  if (rc != ERROR_SUCCESS) return base::fail(win::systemError(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace velmarin::platform
