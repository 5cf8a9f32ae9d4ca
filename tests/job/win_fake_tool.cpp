// A dump tool stand-in built as a Windows program; copied under the names gbak.exe,
// psql.exe and pg_dump.exe. With VELMARIN_FAKE_PIDFILE set it hangs in the middle of its
// work (writes its process id there, prints a line, waits a minute); otherwise it writes
// its name, its arguments and the credential variables it was given to
// $VELMARIN_FAKE_RECORD, one per line, prints one progress line and exits with
// $VELMARIN_FAKE_EXIT_<name> (default 0).

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const std::wstring& name) {
  const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), size));
  return value;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputs("\r\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring name = std::filesystem::path(self).stem().wstring();

  if (const std::wstring pidFile = env(L"VELMARIN_FAKE_PIDFILE"); !pidFile.empty()) {
    if (FILE* f = _wfopen(pidFile.c_str(), L"wb")) {
      std::fprintf(f, "%lu", GetCurrentProcessId());
      std::fclose(f);
    }
    say("iniciando");
    Sleep(60000);
    say("terminou");
    return 0;
  }

  std::string record = "tool=" + narrow(name) + "\n";
  for (int i = 1; i < argc; ++i) record += "arg=" + narrow(argv[i]) + "\n";
  for (const wchar_t* var : {L"ISC_USER", L"ISC_PASSWORD", L"PGPASSWORD"}) {
    record += narrow(var) + "=" + narrow(env(var)) + "\n";
  }
  if (FILE* f = _wfopen(env(L"VELMARIN_FAKE_RECORD").c_str(), L"ab")) {
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
  }
  say(narrow(name) + ": trabalhando");
  const std::wstring code = env(L"VELMARIN_FAKE_EXIT_" + name);
  return code.empty() ? 0 : std::stoi(code);
}
