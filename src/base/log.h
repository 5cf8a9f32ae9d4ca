#pragma once

// Where background work writes what went wrong when nobody waits for its answer: the
// service's loops and runs, the desktop's manual runs. One call is one line; the sink
// adds whatever its file needs (the service log puts the local time in front). Secrets
// never go in: no token, password, Authorization value or presigned address.

#include <chrono>
#include <functional>
#include <string_view>

namespace velmarin::base {

using LogSink = std::function<void(std::string_view line)>;

// Writes nothing, for a process that has no log file of its own.
inline void noLog(std::string_view) {}

// A sink that passes each line on to `sink` unless the same line went through less than
// `window` ago, so a failure met again on every pass of a loop (a damaged token, a store
// that stays locked) is written once per window instead of filling the disk. `now` is
// the clock the window is measured on.
[[nodiscard]] LogSink dropRepeats(
    LogSink sink, std::chrono::steady_clock::duration window,
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); });

}  // namespace velmarin::base
