// SIGINT and SIGTERM are caught by a handler that only writes the signal's number into
// a pipe; a watcher thread reads the pipe and makes the call.

#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velmarin::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// What the watcher reads to know that the watch ends.
constexpr char kEnd = 0;

int g_signalPipe = -1;  // write end, for the handler

void onSignal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe, &byte, 1);
  errno = saved;
}

}  // namespace

struct InterruptWatch::Impl {
  explicit Impl(std::function<void()> call) : onInterrupt(std::move(call)) {
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    g_signalPipe = pipe[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &previous[i]);
    watcher = std::thread([this] { watch(); });
  }

  ~Impl() {
    if (pipe[0] < 0) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    [[maybe_unused]] const ssize_t n = ::write(pipe[1], &kEnd, 1);
    watcher.join();
    g_signalPipe = -1;
    ::close(pipe[0]);
    ::close(pipe[1]);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void watch() const {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kEnd) return;
      onInterrupt();
    }
  }

  const std::function<void()> onInterrupt;
  int pipe[2] = {-1, -1};
  struct sigaction previous[std::size(kSignals)]{};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : impl_(std::make_unique<Impl>(std::move(onInterrupt))) {}

InterruptWatch::~InterruptWatch() = default;

}  // namespace velmarin::platform
