#include <windows.h>

#include <filesystem>
#include <optional>

#include "platform/tools.h"
#include "platform/win/win32.h"

// Where Windows keeps the dump tools: the default Firebird server named in the registry, then
// the vendors' usual folders under Program Files.

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kFirebirdInstances = L"SOFTWARE\\Firebird Project\\Firebird Server\\Instances";

// The installation folder of the default Firebird server, or nothing. The key is opened for
// reading values only and closed on every way out.
std::optional<std::wstring> firebirdDefaultInstance() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFirebirdInstances, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> folder;
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, L"DefaultInstance", RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, L"DefaultInstance", RRF_RT_REG_SZ, nullptr, value.data(), &size) == ERROR_SUCCESS) {
      value.resize(wcsnlen(value.c_str(), value.size()));
      if (!value.empty()) folder = value;
    }
  }
  RegCloseKey(key);
  return folder;
}

std::string join(const fs::path& base, std::initializer_list<const wchar_t*> elements) {
  fs::path p = base;
  for (const wchar_t* e : elements) p /= e;
  return win::narrow(p.wstring());
}

// Appends the pattern under the folder that `variable` names. Without the variable there is
// no pattern at all: a pattern without its root would search the working folder.
void addUnder(std::vector<std::string>& patterns, const wchar_t* variable,
              std::initializer_list<const wchar_t*> elements) {
  std::optional<std::wstring> root = win::getEnv(variable);
  if (root && !root->empty()) patterns.push_back(join(*root, elements));
}

}  // namespace

ToolSearch SystemToolSearch() {
  ToolSearch where;
  if (std::optional<std::wstring> instance = firebirdDefaultInstance()) {
    where.gbakInstance = {join(*instance, {L"gbak.exe"}), join(*instance, {L"bin", L"gbak.exe"})};
  }
  addUnder(where.gbakPatterns, L"ProgramFiles", {L"Firebird", L"Firebird_*", L"gbak.exe"});
  addUnder(where.gbakPatterns, L"ProgramFiles", {L"Firebird", L"Firebird_*", L"bin", L"gbak.exe"});
  addUnder(where.gbakPatterns, L"ProgramFiles(x86)", {L"Firebird", L"Firebird_*", L"gbak.exe"});
  addUnder(where.pgDumpPatterns, L"ProgramFiles", {L"PostgreSQL", L"*", L"bin", L"pg_dump.exe"});
  addUnder(where.pgDumpPatterns, L"ProgramFiles(x86)", {L"PostgreSQL", L"*", L"bin", L"pg_dump.exe"});
  return where;
}

std::string PsqlBeside(const std::string& pgDump) {
  return win::narrow((fs::path(win::widen(pgDump)).parent_path() / L"psql.exe").wstring());
}

}  // namespace velmarin::platform
