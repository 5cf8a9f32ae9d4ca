#include "platform/folders.h"

#include <shlobj.h>

#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

std::filesystem::path envOr(const wchar_t* name, std::filesystem::path fallback) {
  std::optional<std::wstring> v = win::getEnv(name);
  return v && !v->empty() ? std::filesystem::path(*v) : fallback;
}

std::filesystem::path knownFolder(REFKNOWNFOLDERID id, const wchar_t* fallback) {
  wchar_t* path = nullptr;
  std::filesystem::path out = fallback;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

}  // namespace

std::filesystem::path ProgramDataDir() { return envOr(L"ProgramData", L"C:\\ProgramData"); }

std::filesystem::path TempDir() {
  // GetTempPathW looks at TMP, TEMP and USERPROFILE, then the Windows folder. Its answer ends
  // in a separator, which is dropped unless it is a drive's root.
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return L"C:\\Windows\\Temp";
  std::wstring dir(buf, n);
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return dir;
}

std::filesystem::path PrivateTempDir() { return TempDir(); }

std::filesystem::path UserConfigDir() {
  std::filesystem::path appData = envOr(L"APPDATA", {});
  if (!appData.empty()) return appData;
  return knownFolder(FOLDERID_RoamingAppData, L"C:\\Users\\Default\\AppData\\Roaming");
}

}  // namespace velmarin::platform
