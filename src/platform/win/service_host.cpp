// The running side of the service on Windows: the service control dispatcher calls the
// service's main on a thread of its own and its handler on the dispatcher's thread; both meet
// in the control queue. In a console, Ctrl+C, Ctrl+Break and closing the window stand for STOP.

#include "platform/service_host.h"

#include <windows.h>

#include <mutex>

#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

// What the dispatcher's callbacks, which carry no context of their own, need to reach. One
// service runs per process, so one instance, set for the length of RunUnderServiceManager.
struct Hosted {
  std::wstring name;
  const ServiceMain* main = nullptr;
  ControlQueue requests;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::uint32_t exitCode = 0;
};
Hosted* g_hosted = nullptr;

DWORD stateCode(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return SERVICE_STOPPED;
    case ServiceState::StartPending:
      return SERVICE_START_PENDING;
    case ServiceState::StopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::Running:
      return SERVICE_RUNNING;
    case ServiceState::Other:
      break;
  }
  return SERVICE_PAUSED;
}

void setStatus(SERVICE_STATUS_HANDLE handle, const ServiceStatus& s, DWORD exitCode) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = stateCode(s.state);
  status.dwControlsAccepted = s.accepted;
  status.dwWin32ExitCode = exitCode;
  status.dwCheckPoint = s.checkPoint;
  status.dwWaitHint = s.waitHintMs;
  SetServiceStatus(handle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
  auto* hosted = static_cast<Hosted*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      hosted->requests.send(ServiceControl::Stop);
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      hosted->requests.send(ServiceControl::Shutdown);
      break;
    case SERVICE_CONTROL_INTERROGATE:
      hosted->requests.send(ServiceControl::Interrogate);
      break;
    default:
      hosted->requests.send(ServiceControl::Other);
      break;
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  Hosted* hosted = g_hosted;
  hosted->status = RegisterServiceCtrlHandlerExW(hosted->name.c_str(), onControl, hosted);
  if (hosted->status == nullptr) {
    hosted->exitCode = GetLastError();
    return;
  }
  hosted->exitCode =
      (*hosted->main)(hosted->requests, [hosted](const ServiceStatus& s) { setStatus(hosted->status, s, NO_ERROR); });
  // STOPPED goes last: the service manager may end the process as soon as it sees it.
  setStatus(hosted->status, ServiceStatus{ServiceState::Stopped, 0}, hosted->exitCode);
}

// The console handler runs on a thread the system starts for each event.
std::mutex g_consoleMu;
ControlQueue* g_console = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::lock_guard lock(g_consoleMu);
      if (g_console != nullptr) g_console->send(ServiceControl::Stop);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

base::Result<std::uint32_t> RunUnderServiceManager(const std::string& name, const ServiceMain& main) {
  detail::markHostingService();
  Hosted hosted;
  hosted.name = win::widen(name);
  hosted.main = &main;
  g_hosted = &hosted;
  SERVICE_TABLE_ENTRYW table[] = {{hosted.name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD err = GetLastError();
  g_hosted = nullptr;
  if (!dispatched) return base::fail(win::systemError("StartServiceCtrlDispatcherW", err));
  return hosted.exitCode;
}

std::uint32_t RunInConsole(const ServiceMain& main) {
  detail::markHostingService();
  ControlQueue requests;
  {
    std::lock_guard lock(g_consoleMu);
    g_console = &requests;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  const std::uint32_t code = main(requests, [](const ServiceStatus&) {});
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(g_consoleMu);
  g_console = nullptr;
  return code;
}

}  // namespace velmarin::platform
