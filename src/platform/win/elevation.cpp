// Administrator rights on Windows: the token's elevation flag, and the elevated copy started
// through Windows PowerShell's Start-Process -Verb RunAs, which shows the system's prompt.

#include "platform/elevation.h"

#include <windows.h>
// After windows.h, which it relies on.
#include <sddl.h>

#include <random>

#include "platform/process.h"
#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

// The current user's SID as text ("S-1-5-21-…").
base::Result<std::wstring> currentUserSid() {
  VB_TRY_ASSIGN(const win::ProcessUser user, win::ProcessUser::Current());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user.sid(), &text)) return base::fail(win::lastError());
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

bool isElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) return false;
  return elevation.TokenIsElevated != 0;
}

base::Result<int> LaunchElevated(const std::string& exe, const std::string& command, const std::string& resultPath) {
  Command powershell;
  powershell.program = win::powerShellPath();
  powershell.args = {"-NoProfile", "-Command", PowerShellElevation(resultPath, exe, command)};
  // The outcome travels through the result file and the exit status; the output is dropped.
  VB_TRY_ASSIGN(const Collected ended, RunCollecting(powershell));
  return ended.exitCode;
}

base::Result<std::filesystem::path> MakePrivateFolder(const std::filesystem::path& parent) {
  const std::string what = "criar pasta temporária em " + win::narrow(parent.wstring());
  auto sid = currentUserSid();
  if (!sid) return base::fail(base::wrap(what, sid.error()));
  // Full control for this user (the elevated copy runs as the same user, or as an
  // administrator when another account answered the prompt) and for the system; nothing
  // inherited from the parent, and nobody else.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return base::fail(win::lastError(what));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  std::random_device random;
  base::Result<std::filesystem::path> made = base::fail(win::systemError(what, ERROR_ALREADY_EXISTS));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path folder = parent / (L"velmarin-backup-" + std::to_wstring(random()));
    if (CreateDirectoryW(folder.c_str(), &attributes)) {
      made = folder;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      made = base::fail(win::lastError(what));
      break;
    }
  }
  LocalFree(descriptor);
  return made;
}

}  // namespace velmarin::platform
