// Ctrl+C, Ctrl+Break and the closing of the console window arrive through a console
// control handler, which the system calls on a thread of its own: the call is made there.

#include "platform/interrupt.h"

#include <windows.h>

#include <mutex>

namespace velmarin::platform {
namespace {

std::mutex g_mu;
const std::function<void()>* g_onInterrupt = nullptr;  // the live watch's call

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::lock_guard lock(g_mu);
      if (g_onInterrupt == nullptr) return FALSE;
      (*g_onInterrupt)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

struct InterruptWatch::Impl {
  explicit Impl(std::function<void()> call) : onInterrupt(std::move(call)) {
    {
      std::lock_guard lock(g_mu);
      g_onInterrupt = &onInterrupt;
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }

  ~Impl() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(g_mu);  // waits for a call in progress
    g_onInterrupt = nullptr;
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const std::function<void()> onInterrupt;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>(std::move(onInterrupt))) {}

InterruptWatch::~InterruptWatch() = default;

}  // namespace velmarin::platform
