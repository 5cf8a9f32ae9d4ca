#include "platform/file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace velmarin::platform {
namespace {

// Exclusive creation ("x"), which the system's msvcrt.dll does not know: the file is made
// with CREATE_NEW, and the stream is opened on its handle.
std::FILE* createNew(const std::filesystem::path& path, std::string_view mode) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    errno = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS      ? EEXIST
            : err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ENOENT
            : err == ERROR_ACCESS_DENIED                                 ? EACCES
                                                                         : EIO;
    return nullptr;
  }
  const bool binary = mode.find('b') != std::string_view::npos;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | (binary ? _O_BINARY : _O_TEXT));
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, binary ? "wb" : "w");
  if (f == nullptr) _close(fd);
  return f;
}

}  // namespace

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  const std::string_view m(mode);
  if (m.find('x') != std::string_view::npos) return createNew(path, m);
  // Paths are UTF-16 on Windows: the narrow fopen would mangle non-ASCII names.
  std::wstring wide(m.begin(), m.end());
  return _wfopen(path.c_str(), wide.c_str());
}

}  // namespace velmarin::platform
