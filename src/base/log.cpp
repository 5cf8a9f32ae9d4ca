#include "base/log.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velmarin::base {

LogSink dropRepeats(LogSink sink, std::chrono::steady_clock::duration window,
                    std::function<std::chrono::steady_clock::time_point()> now) {
  struct Seen {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;
  };
  auto seen = std::make_shared<Seen>();
  return [sink = std::move(sink), window, now = std::move(now), seen](std::string_view line) {
    {
      std::lock_guard lock(seen->mu);
      const auto t = now();
      // Lines older than the window are forgotten, so the map holds at most the lines of one window.
      std::erase_if(seen->last, [&](const auto& entry) { return t - entry.second >= window; });
      if (!seen->last.try_emplace(std::string(line), t).second) return;
    }
    sink(line);
  };
}

}  // namespace velmarin::base
