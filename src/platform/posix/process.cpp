// Child processes on POSIX: posix_spawn in a session of its own (so the child
// and whatever it starts form one process group that can be signalled at once,
// and no tool can stop to ask for a password on the terminal), standard input
// from /dev/null, standard output and standard error on one pipe (or standard error
// to /dev/null).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "platform/common/line_splitter.h"
#include "platform/process.h"

extern char** environ;

namespace velmarin::platform {

const base::Error ErrLineTooLong = base::Error::Sentinel("linha de saída maior que 1 MiB");

namespace {

using namespace std::chrono_literals;

// How long a cancelled child has to end after SIGTERM before it gets SIGKILL.
constexpr auto kGrace = 2s;
constexpr std::size_t kChunk = 64 * 1024;

// This process's environment with the extra entries in place of same-named ones.
std::vector<std::string> childEnvironment(const std::vector<EnvVar>& extra) {
  auto replaced = [&extra](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const EnvVar& e : extra) {
      if (e.name == name) return true;
    }
    return false;
  };
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) entries.emplace_back(*e);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool laterWins = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j) laterWins = laterWins || extra[j].name == extra[i].name;
    if (!laterWins) entries.push_back(extra[i].name + "=" + extra[i].value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attribute objects for the length of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};

  SpawnSetup(int outWrite, StdErr errors) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite, 1);
    if (errors == StdErr::Discarded) {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, outWrite, 2);
    }
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

struct Process::Impl {
  std::string program;
  pid_t pid = -1;
  int out = -1;                     // read end of the output pipe
  std::array<int, 2> wake{-1, -1};  // closeOutput() writes a byte here

  // Reading side (one reader at a time).
  detail::LineSplitter lines;
  bool closing = false;

  // The child's pid may be signalled only while it is not reaped, so that a
  // recycled pid is never hit: reaping and signalling both hold mu.
  std::mutex mu;
  std::condition_variable ended;
  bool reaped = false;

  base::Context parent = base::Context::Background();
  base::Context watch = base::Context::Background();  // done when the child ends or parent is cancelled
  std::thread watcher;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      if (!reaped && pid > 0) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      }
    }
    ended.notify_all();
    watch.cancel();
    if (watcher.joinable()) watcher.join();
    closeFd(out);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }

  void signalGroup(int sig) {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(-pid, sig);
  }

  // Ends the child once the caller's context is cancelled: SIGTERM to the
  // whole group, then SIGKILL if it is still there after the grace period.
  void watchCancellation() {
    while (!watch.wait_for(24h)) {
    }
    if (!parent.done()) return;
    signalGroup(SIGTERM);
    std::unique_lock lock(mu);
    if (!ended.wait_for(lock, kGrace, [this] { return reaped; })) ::kill(-pid, SIGKILL);
  }

  // Appends more output to the lines, or ends them.
  base::Result<> fill() {
    if (!closing) {
      std::array<pollfd, 2> fds{pollfd{out, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) return {};
        return base::fail(base::sysError("ler a saída de", program, errno));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        // From here on read only what is already in the pipe.
        closing = true;
        ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
      } else if (fds[0].revents == 0) {
        return {};
      }
    }
    ssize_t n = ::read(out, lines.room(kChunk), kChunk);
    int err = errno;
    lines.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n == 0 || (n < 0 && closing && (err == EAGAIN || err == EWOULDBLOCK))) {
      lines.end();
    } else if (n < 0 && err != EINTR && err != EAGAIN) {
      return base::fail(base::sysError("ler a saída de", program, err));
    }
    return {};
  }

  base::Result<std::optional<std::string>> readLine() {
    return lines.next([this] { return fill(); });
  }

  base::Result<int> wait() {
    // Wait without reaping, then reap under the lock, so that the watcher
    // never signals a pid that has been reaped and possibly reused.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return base::fail(base::sysError("aguardar", program, errno));
    }
    int status = 0;
    {
      std::lock_guard lock(mu);
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return base::fail(base::sysError("aguardar", program, errno));
      }
      reaped = true;
    }
    ended.notify_all();
    watch.cancel();
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }
};

base::Result<Process> Process::Start(const Command& cmd) {
  if (auto err = cmd.ctx.err()) return base::fail(*err);

  auto impl = std::make_unique<Impl>();
  impl->program = cmd.program;
  std::array<int, 2> pipeFds{-1, -1};
  if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0 || ::pipe2(impl->wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    closeFd(pipeFds[0]);
    closeFd(pipeFds[1]);
    return base::fail(base::sysError("iniciar", cmd.program, err));
  }
  impl->out = pipeFds[0];

  std::vector<std::string> argvTexts{cmd.program};
  argvTexts.insert(argvTexts.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> envTexts = childEnvironment(cmd.env);
  std::vector<char*> argv = pointers(argvTexts);
  std::vector<char*> envp = pointers(envTexts);

  int rc = 0;
  {
    SpawnSetup setup(pipeFds[1], cmd.errors);
    rc = ::posix_spawn(&impl->pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  }
  closeFd(pipeFds[1]);
  if (rc != 0) {
    impl->pid = -1;
    return base::fail(base::sysError("iniciar", cmd.program, rc));
  }

  impl->parent = cmd.ctx;
  impl->watch = cmd.ctx.withCancel();
  Impl* self = impl.get();
  impl->watcher = std::thread([self] { self->watchCancellation(); });
  return Process(std::move(impl));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

base::Result<std::optional<std::string>> Process::readLine() { return impl_->readLine(); }

base::Result<int> Process::wait() { return impl_->wait(); }

void Process::closeOutput() {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &byte, 1);
}

void Process::terminate() { impl_->signalGroup(SIGKILL); }

}  // namespace velmarin::platform
