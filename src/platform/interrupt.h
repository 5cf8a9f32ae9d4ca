#pragma once

// Ctrl+C and the system's request to end the process (SIGINT and SIGTERM on POSIX),
// turned into a call of the program's choosing instead of the default ending.

#include <functional>
#include <memory>

namespace velmarin::platform {

// While it lives, every interrupt calls `onInterrupt` on a thread of the watch's own
// (never inside a signal handler); the default handling comes back at destruction.
// One watch at a time per process.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmarin::platform
