// A small Windows program the platform tests start as a child, as a second holder of a named
// object, or as a service. The first argument names the role; see main() below.

#include <windows.h>
// After windows.h, which they rely on.
#include <shellapi.h>

#include <io.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/agenda.h"
#include "platform/autostart.h"
#include "platform/console.h"
#include "platform/instance.h"
#include "platform/launch.h"
#include "platform/protect.h"
#include "platform/service_host.h"
#include "platform/win/win32.h"

namespace {

using velmarin::platform::win::narrow;
using velmarin::platform::win::widen;

std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// Exact bytes to a standard handle, without the C runtime's line-end translation.
void put(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void say(const std::string& line) { put(STD_OUTPUT_HANDLE, line + "\n"); }

[[noreturn]] void holdForever() {
  for (;;) Sleep(INFINITE);
}

// "\r", "\n" and "\\" in a script text stand for those characters.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::wstring selfPath() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// Starts "<this program> sleep" sharing this process's standard handles; gives its id.
DWORD spawnSleeper() {
  std::wstring line = L"\"" + selfPath() + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// Runs a list of steps: out TEXT, err TEXT, bytes TEXT (escapes, no line end), fill N CHAR,
// pid, stdin, startup, env NAME, spawn-sleeper, touch PATH, sleep-ms N, hold, exit N.
int script(const std::vector<std::string>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& op = steps[i];
    auto next = [&]() -> const std::string& { return steps.at(++i); };
    if (op == "out") {
      say(next());
    } else if (op == "err") {
      put(STD_ERROR_HANDLE, next() + "\n");
    } else if (op == "bytes") {
      put(STD_OUTPUT_HANDLE, unescape(next()));
    } else if (op == "fill") {
      std::size_t n = std::stoul(next());
      put(STD_OUTPUT_HANDLE, std::string(n, next().at(0)));
    } else if (op == "pid") {
      say(std::to_string(GetCurrentProcessId()));
    } else if (op == "stdin") {
      char c;
      DWORD got = 0;
      BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr);
      say(ok && got == 0 ? "stdin=eof" : "stdin=data");
    } else if (op == "startup") {
      STARTUPINFOW si{};
      si.cb = sizeof(si);
      GetStartupInfoW(&si);
      bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE;
      say(hidden ? "window=hidden" : "window=shown");
      say(GetConsoleWindow() == nullptr ? "console-window=none" : "console-window=present");
    } else if (op == "env") {
      const std::string& name = next();
      std::wstring wname = widen(name);
      int count = 0;
      std::string value;
      wchar_t* block = GetEnvironmentStringsW();
      for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
        std::wstring_view entry(e);
        std::wstring_view entryName = entry.substr(0, entry.find(L'=', 1));
        if (CompareStringOrdinal(entryName.data(), static_cast<int>(entryName.size()), wname.data(),
                                 static_cast<int>(wname.size()), TRUE) == CSTR_EQUAL) {
          ++count;
          value = narrow(entry.substr(entryName.size() + 1));
        }
      }
      FreeEnvironmentStringsW(block);
      say(name + " x" + std::to_string(count) + " = " + value);
    } else if (op == "spawn-sleeper") {
      say(std::to_string(spawnSleeper()));
    } else if (op == "touch") {
      std::ofstream(std::filesystem::path(widen(next()))) << "ran";
    } else if (op == "sleep-ms") {
      Sleep(std::stoul(next()));
    } else if (op == "hold") {
      holdForever();
    } else if (op == "exit") {
      return std::stoi(next());
    } else {
      say("unknown step " + op);
      return 100;
    }
  }
  return 0;
}

// Seals `text` for this machine into the file `path`.
int protect(const std::string& path, const std::string& text) {
  auto blob =
      velmarin::platform::ProtectMachine(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!blob) {
    put(STD_ERROR_HANDLE, blob.error().text() + "\n");
    return 1;
  }
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary);
  out.write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
  return out ? 0 : 1;
}

// The service role: "service NAME REPORT [hold]", run through the platform's service host.
// It writes whether it sees itself started as a service into REPORT, runs until asked to
// stop, notes the requests it saw, and ends with exit code 3 so that the code's way to the
// service manager shows. With "hold" it stays in STOP_PENDING (check point 1, wait hint 4 s)
// until the file REPORT.go appears, so the test can read that report from the manager.
int runService(const std::string& name, const std::string& report, bool hold) {
  auto started = velmarin::platform::StartedAsService();
  std::string notes = started ? (*started ? "service=true" : "service=false") : "error=" + started.error().text();
  auto write = [&] { std::ofstream(std::filesystem::path(widen(report))) << notes; };
  using namespace velmarin::platform;
  auto code = RunUnderServiceManager(name, [&](ControlQueue& requests, const StatusReporter& status) -> std::uint32_t {
    status({ServiceState::StartPending, 0});
    write();
    status({ServiceState::Running, kAcceptStopShutdown});
    for (;;) {
      std::optional<ServiceControl> c = requests.receive();
      if (c == ServiceControl::Interrogate) notes += " interrogate";
      if (c == ServiceControl::Stop || c == ServiceControl::Shutdown) break;
    }
    notes += " stop";
    write();
    status({ServiceState::StopPending, 0, 1, 4000});
    const std::filesystem::path go(widen(report + ".go"));
    for (int i = 0; hold && i < 600 && !std::filesystem::exists(go); ++i) Sleep(50);
    return 3;
  });
  if (!code) {
    put(STD_ERROR_HANDLE, code.error().text() + "\n");
    return 1;
  }
  return 0;
}

// The console role: the service main in a console, stopped by a Ctrl+C that the program
// sends to its own console once it runs.
int runConsoleHost() {
  using namespace velmarin::platform;
  std::uint32_t code = RunInConsole([](ControlQueue& requests, const StatusReporter&) -> std::uint32_t {
    say("running");
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    std::optional<ServiceControl> c = requests.receive();
    say(c == ServiceControl::Stop ? "stop" : "other");
    return 4;
  });
  return static_cast<int>(code);
}

// The console roles. "console-probe" attaches to its parent's console, writes through the C
// streams as the program's printing commands do, and says where the streams now lead.
// "console-parent" has a console of its own (hidden) and starts a probe without console and
// without standard handles, as a program built for the GUI is when typed in a console; it
// relays what the probe said.
std::string streamKind(FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return "none";
  switch (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) {
    case FILE_TYPE_CHAR:
      return "console";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "other";
  }
}

int consoleProbe(const std::vector<std::string>& rest) {
  velmarin::platform::AttachParentConsole();
  const bool wrote = std::fputs("out\n", stdout) >= 0 && std::fputs("err\n", stderr) >= 0 && std::fflush(stdout) == 0 &&
                     std::fflush(stderr) == 0;
  const std::string report =
      "stdout=" + streamKind(stdout) + " stderr=" + streamKind(stderr) + (wrote ? " written" : " not written");
  if (!rest.empty()) std::ofstream(std::filesystem::path(widen(rest[0]))) << report;
  return 0;
}

int consoleParent(const std::string& report) {
  std::wstring line = L"\"" + selfPath() + L"\" console-probe \"" + widen(report) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    say("CreateProcessW failed");
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::ifstream in{std::filesystem::path(widen(report))};
  std::string said;
  std::getline(in, said);
  say(said);
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = arguments();
  const std::string role = args.size() > 1 ? args[1] : "";
  const std::vector<std::string> rest(args.begin() + std::min<std::size_t>(args.size(), 2), args.end());

  if (role == "args") {
    for (const std::string& a : rest) say("[" + a + "]");
    return 0;
  }
  if (role == "script") return script(rest);
  if (role == "sleep") {
    Sleep(60000);
    return 0;
  }
  if (role == "acquire") {
    auto r = velmarin::platform::Acquire();
    say(r ? "held" : velmarin::base::is(r.error(), velmarin::platform::ErrOutraInstancia) ? "outra" : r.error().text());
    holdForever();
  }
  if (role == "agenda") {
    say(velmarin::platform::HoldAgenda() ? "held" : "not held");
    holdForever();
  }
  if (role == "event" && rest.size() == 1) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, widen(rest[0]).c_str());
    say(event != nullptr ? "ready" : "CreateEventW failed");
    holdForever();
  }
  if (role == "autostart") {
    auto r = velmarin::platform::EnableAutostart();
    if (!r) put(STD_ERROR_HANDLE, r.error().text() + "\n");
    return r ? 0 : 1;
  }
  if (role == "protect" && rest.size() == 2) return protect(rest[0], rest[1]);
  if (role == "service" && (rest.size() == 2 || rest.size() == 3)) {
    return runService(rest[0], rest[1], rest.size() == 3 && rest[2] == "hold");
  }
  if (role == "console-host") return runConsoleHost();
  if (role == "console-probe") return consoleProbe(rest);
  if (role == "console-parent" && rest.size() == 1) return consoleParent(rest[0]);
  if (role == "report-ok") {
    // What an elevated copy does on success: "ok" into the file its launcher named.
    auto path = velmarin::platform::win::getEnv(L"VELMARIN_BACKUP_RESULT");
    if (!path) return 1;
    std::ofstream(std::filesystem::path(*path)) << "ok";
    return 0;
  }
  if (role == "started-as-service") {
    auto r = velmarin::platform::StartedAsService();
    say(r ? (*r ? "service=true" : "service=false") : "error=" + r.error().text());
    return 0;
  }
  say("unknown role " + role);
  return 100;
}
