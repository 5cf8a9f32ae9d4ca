/*
 * Wraps Win32 calls so that callers work with UTF-8 strings, optionals and error values. Failures
 * pass through one chain: lastError reads the thread's code, systemError pairs it with the text
 * from systemMessage, and narrow turns that text into UTF-8. Several functions call the API twice,
 * first for the size and then for the data.
 */
#include "platform/win/win32.h"

#include <climits>

namespace velmarin::platform::win {

std::wstring widen(std::string_view utf8) {
  // The API takes an int length and fails on a length of 0, so empty and oversized input both give
  // an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // On failure n is 0 and buf stays null, which leaves the text empty and leads to the numeric
  // fallback.
  std::wstring text(buf != nullptr ? buf : L"", n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "erro do Windows " + std::to_string(code);
  return narrow(text);
}

base::Error systemError(DWORD code) { return base::Error::WithPayload(systemMessage(code), WinError{code}); }

base::Error systemError(std::string_view what, DWORD code) {
  return base::Error::WithPayload(std::string(what) + ": " + systemMessage(code), WinError{code});
}

base::Error lastError() { return systemError(GetLastError()); }

base::Error lastError(std::string_view what) { return systemError(what, GetLastError()); }

std::wstring systemDirectory() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(system, n) : std::wstring(L"C:\\Windows\\System32");
}

std::string powerShellPath() { return narrow(systemDirectory() + L"\\WindowsPowerShell\\v1.0\\powershell.exe"); }

std::optional<std::wstring> getEnv(const wchar_t* name) {
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  // The first call counts the terminator and the second does not: for "abc" size is 4 and len is
  // 3, so resize drops the extra character.
  std::wstring value(size, L'\0');
  DWORD len = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(len);
  return value;
}

base::Result<ProcessUser> ProcessUser::Current() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return base::fail(lastError());
  UniqueHandle token(raw);
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size needed.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  ProcessUser user;
  // Rounded up to whole 8-byte words: 44 bytes need (44 + 7) / 8 = 6 words.
  user.token_.resize((size + 7) / 8);
  if (!GetTokenInformation(token.get(), TokenUser, user.token_.data(), size, &size)) return base::fail(lastError());
  return user;
}

// The pointer leads into token_'s own heap block, which stays where it is when the object is
// moved.
PSID ProcessUser::sid() const { return reinterpret_cast<const TOKEN_USER*>(token_.data())->User.Sid; }

}  // namespace velmarin::platform::win
