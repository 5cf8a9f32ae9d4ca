// The service on POSIX: systemd starts it as a plain process and asks it to stop
// with SIGTERM, so the console form serves both. SIGINT and SIGTERM are caught by
// a handler that only writes the signal's number into a pipe; a watcher thread
// reads the pipe and sends STOP to the service main.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/service_host.h"

namespace velmarin::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// What the watcher reads to know that the main has returned.
constexpr char kEnd = 0;

int g_signalPipe = -1;  // write end, for the handler

void onSignal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe, &byte, 1);
  errno = saved;
}

// Catches the interrupt signals while it lives and turns each into a STOP request.
class Interrupts {
 public:
  explicit Interrupts(ControlQueue& requests) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    g_signalPipe = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
    watcher_ = std::thread([this, &requests] { watch(requests); });
  }

  ~Interrupts() {
    if (pipe_[0] < 0) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &kEnd, 1);
    watcher_.join();
    g_signalPipe = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

 private:
  void watch(ControlQueue& requests) const {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kEnd) return;
      requests.send(ServiceControl::Stop);
    }
  }

  int pipe_[2] = {-1, -1};
  struct sigaction previous_[std::size(kSignals)]{};
  std::thread watcher_;
};

}  // namespace

std::uint32_t RunInConsole(const ServiceMain& main) {
  detail::markHostingService();
  ControlQueue requests;
  Interrupts interrupts(requests);
  return main(requests, [](const ServiceStatus&) {});
}

base::Result<std::uint32_t> RunUnderServiceManager(const std::string&, const ServiceMain& main) {
  return RunInConsole(main);
}

}  // namespace velmarin::platform
