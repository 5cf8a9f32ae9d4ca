/*
 * Replaces a file's content with the given bytes and reports the first step that fails.
 */
#include "platform/file.h"

#include <cerrno>

#include "base/text.h"

namespace velmarin::platform {

base::Result<> WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFile f(OpenFile(path, "wb"));
  if (!f) return base::fail(base::sysError("open", path, errno));
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    return base::fail(base::sysError("write", path, errno));
  }
  // Closed by hand because buffered bytes may fail to reach the file only at this point.
  if (std::fclose(f.release()) != 0) return base::fail(base::sysError("close", path, errno));
  return {};
}

}  // namespace velmarin::platform
