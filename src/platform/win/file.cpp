#include "platform/file.h"

#include <string>

namespace velmarin::platform {

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  // Paths are UTF-16 on Windows: the narrow fopen would mangle non-ASCII names.
  std::wstring wide(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wide.c_str());
}

}  // namespace velmarin::platform
