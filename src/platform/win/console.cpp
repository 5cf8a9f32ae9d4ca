#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

// The program is built for the GUI subsystem, so its C runtime starts without usable standard
// streams. After attaching to the console of the process that started it (a command typed
// in cmd or PowerShell), stdout and stderr are pointed at that console's handles.

// The stream takeover below relies on msvcrt's FILE record; the universal C runtime hides it.
#if defined(_UCRT)
#error "AttachParentConsole needs the msvcrt runtime"
#endif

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
  if (_fileno(stream) >= 0) {
    _dup2(fd, _fileno(stream));
  } else {
    // A GUI program's streams were never opened, and freopen refuses a stream in that state.
    // The C runtime (msvcrt) keeps FILE as a plain record, so the stream takes over the state
    // of one opened on the console's descriptor: Microsoft's own recipe for this runtime.
    FILE* opened = _fdopen(fd, "wb");
    if (opened == nullptr) return;
    *stream = *opened;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

void AttachParentConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
    // No console to attach to; the streams the process was given (a pipe or a file) carry
    // the texts byte for byte, with "\n" line ends as on every system, not "\r\n".
    for (FILE* stream : {stdout, stderr}) {
      if (_fileno(stream) >= 0) _setmode(_fileno(stream), _O_BINARY);
    }
    return;
  }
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
