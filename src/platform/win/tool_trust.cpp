// Tool trust on Windows: the service (LocalSystem) or an elevated process starts a tool only
// when the real file behind the path, and every folder above it up to the drive, can be
// changed by no one but the administrators, the system and TrustedInstaller.

#include "platform/tool_trust.h"

#include <windows.h>
// After windows.h, which it relies on.
#include <aclapi.h>

#include <filesystem>

#include "platform/elevation.h"
#include "platform/launch.h"
#include "platform/service_host.h"
#include "platform/win/acl_trust.h"
#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

// The path behind every link, junction and short name, as the system will open it.
base::Result<std::wstring> finalPath(const std::string& path) {
  const std::string what = "iniciar " + path;
  win::UniqueHandle file(CreateFileW(win::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return base::fail(win::lastError(what));
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), text.data(), static_cast<DWORD>(text.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return base::fail(win::lastError(what));
    if (n < text.size()) {
      text.resize(n);
      break;
    }
    text.resize(n);
  }
  // "\\?\C:\…" and "\\?\UNC\server\share\…" back to their usual forms.
  if (text.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + text.substr(8);
  if (text.starts_with(L"\\\\?\\")) return text.substr(4);
  return text;
}

}  // namespace

Rights ProcessRights() {
  if (HostingService() || isElevated()) return Rights::AboveUser;
  // When the system cannot tell, the tools are checked: a normal installation passes anyway.
  const base::Result<bool> service = StartedAsService();
  return !service || *service ? Rights::AboveUser : Rights::User;
}

namespace detail {

base::Result<std::string> trustedTool(const std::string& path) {
  VB_TRY_ASSIGN(const std::wstring real, finalPath(path));
  VB_TRY_ASSIGN(const win::ProcessUser self, win::ProcessUser::Current());
  std::filesystem::path entry = real;
  win::PathRole role = win::PathRole::Tool;
  for (;;) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err =
        GetNamedSecurityInfoW(entry.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS) return base::fail(win::systemError("verificar " + win::narrow(entry.wstring()), err));
    const bool safe = win::protectedBy(sd, role, self.sid());
    LocalFree(sd);
    if (!safe)
      return base::fail(untrustedTool(path, role == win::PathRole::Tool ? path : win::narrow(entry.wstring())));
    if (!entry.has_relative_path()) break;  // the drive or share itself
    entry = entry.parent_path();
    role = role == win::PathRole::Tool ? win::PathRole::ToolFolder : win::PathRole::Above;
  }
  return win::narrow(real);
}

}  // namespace detail
}  // namespace velmarin::platform
