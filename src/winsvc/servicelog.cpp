#include "winsvc/servicelog.h"

#include <fstream>
#include <string>

#include "base/timefmt.h"
#include "platform/folders.h"

namespace velmarin::winsvc {

void logf(std::string_view message) {
  auto folder = platform::DataDir();
  if (!folder) return;
  // The line goes out in one write when the stream closes.
  std::ofstream out(*folder / "service.log", std::ios::app | std::ios::binary);
  if (!out) return;
  out << base::logStampLocal(std::chrono::system_clock::now()) << ' ' << message << '\n';
}

}  // namespace velmarin::winsvc
