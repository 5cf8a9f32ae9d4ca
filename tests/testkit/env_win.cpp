#include <windows.h>

#include <stdexcept>

#include "testkit/env.h"
#include "testkit/testkit.h"

// Names and values are UTF-8 in the tests and UTF-16 in the process environment, which
// is the block that GetEnvironmentVariableW and child processes read.
namespace velmarin::testkit::env {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("not UTF-8: " + s);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::wstring wname = widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD len = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(len);
  return narrow(value);
}

void set(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = widen(name);
  std::wstring wvalue = value ? widen(*value) : std::wstring();
  // The C runtime keeps its own copy for getenv; _wputenv_s updates both it and the
  // process block. It removes the variable when given an empty value, so an empty
  // value is written to the process block directly afterwards.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

}  // namespace velmarin::testkit::env

namespace velmarin::testkit {

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

bool hasPermissionBits() { return false; }

}  // namespace velmarin::testkit
