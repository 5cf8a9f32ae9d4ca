#include "platform/launch.h"

#include <windows.h>
// After windows.h, which it relies on.
#include <tlhelp32.h>

#include "platform/win/win32.h"

// A service is a process that the Service Control Manager started: its parent is
// services.exe, running in session 0. Where services do not run in a session of their own
// (Wine runs everything in one session), the parent must be the system's own services.exe,
// found by its full path: a program of that name anywhere else is not the manager, and
// only an administrator can put one in the system folder.

namespace velmarin::platform {
namespace {

struct ProcessEntry {
  DWORD parentPid = 0;
  std::wstring exeName;
};

base::Result<ProcessEntry> findProcess(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot, &entry)) return base::fail(win::lastError("Process32FirstW"));
  do {
    if (entry.th32ProcessID == pid) return ProcessEntry{entry.th32ParentProcessID, entry.szExeFile};
  } while (Process32NextW(snapshot, &entry));
  return base::fail("processo " + std::to_string(pid) + " não encontrado");
}

// Whether the process is the system folder's services.exe. A process this one may not
// look at is not taken for it.
bool isSystemServiceManager(DWORD pid) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameW(process.get(), 0, image, &size)) return false;
  const std::wstring expected = win::systemDirectory() + L"\\services.exe";
  return CompareStringOrdinal(image, static_cast<int>(size), expected.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

base::Result<bool> StartedAsService() {
  win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return base::fail(win::lastError("CreateToolhelp32Snapshot"));
  VB_TRY_ASSIGN(ProcessEntry self, findProcess(snapshot.get(), GetCurrentProcessId()));
  // A parent that has already ended is not the service manager, which outlives its services.
  base::Result<ProcessEntry> parent = findProcess(snapshot.get(), self.parentPid);
  if (!parent || CompareStringOrdinal(parent->exeName.c_str(), -1, L"services.exe", -1, TRUE) != CSTR_EQUAL) {
    return false;
  }
  DWORD session = 0;
  if (!ProcessIdToSessionId(self.parentPid, &session)) return base::fail(win::lastError("ProcessIdToSessionId"));
  return session == 0 || isSystemServiceManager(self.parentPid);
}

}  // namespace velmarin::platform
