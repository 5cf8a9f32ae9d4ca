#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

// The program is built for the GUI subsystem, so its C runtime starts without usable standard
// streams. After attaching to the console of the process that started it (a command typed
// in cmd or PowerShell), stdout and stderr are pointed at that console's handles.

namespace velmarin::platform {
namespace {

UINT gOriginalOutputCp = 0;

// Points `stream` (the C stream behind std::cout or std::cerr) at the console's handle. Without
// a handle the stream stays as it was; INVALID_HANDLE_VALUE leaves the program writing nowhere.
void rebind(DWORD which, FILE* stream) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr) return;
  if (h == INVALID_HANDLE_VALUE) {
    (void)freopen("NUL", "wb", stream);
    return;
  }
  // The descriptor owns the console's handle from here on, for the rest of the process.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) return;
  // A GUI program's streams have no descriptor; opening the null device gives them one that
  // the console's descriptor can then replace.
  if (_fileno(stream) < 0 && freopen("NUL", "wb", stream) == nullptr) return;
  _dup2(fd, _fileno(stream));
  setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

void AttachParentConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The program's texts are UTF-8; the console shows them right in that code page, and gets
  // its own back when the program ends.
  gOriginalOutputCp = GetConsoleOutputCP();
  if (gOriginalOutputCp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { SetConsoleOutputCP(gOriginalOutputCp); });
  }
  rebind(STD_OUTPUT_HANDLE, stdout);
  rebind(STD_ERROR_HANDLE, stderr);
}

}  // namespace velmarin::platform
