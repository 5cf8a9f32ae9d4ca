// Detached scripts on POSIX: /bin/sh runs the file in a session of its own, as the child
// of a short-lived intermediate process, so that init adopts it (nobody has to reap it)
// and nothing of this process's terminal or process group reaches it.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/path.h"
#include "platform/posix/fd.h"
#include "platform/script.h"

extern char** environ;

namespace velmarin::platform {
namespace {

constexpr const char* kShell = "/bin/sh";

// Only async-signal-safe calls between fork and exec: this process has other threads.
[[noreturn]] void executar(char* const argv[], int aviso) {
  if (::setsid() < 0) {
    const int err = errno;
    static_cast<void>(::write(aviso, &err, sizeof(err)));
    ::_exit(127);
  }
  if (::fork() != 0) ::_exit(0);  // the intermediate leaves; the script is adopted by init
  const int nulo = ::open("/dev/null", O_RDWR);
  if (nulo >= 0) {
    ::dup2(nulo, 0);
    ::dup2(nulo, 1);
    ::dup2(nulo, 2);
  }
  ::execve(kShell, argv, environ);
  const int err = errno;
  static_cast<void>(::write(aviso, &err, sizeof(err)));
  ::_exit(127);
}

}  // namespace

std::string ScriptExtension() { return ".sh"; }

base::Result<> StartScriptDetached(const std::filesystem::path& script, const std::vector<std::string>& args) {
  const std::string what = "iniciar " + toUtf8(script);
  std::vector<std::string> textos = {kShell, toUtf8(script)};
  textos.insert(textos.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& t : textos) argv.push_back(t.data());
  argv.push_back(nullptr);

  // The failure of setsid or exec comes back through a pipe that a successful exec closes.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(what + ": " + std::strerror(errno));
  const posix::UniqueFd leitura(fds[0]);
  posix::UniqueFd escrita(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::fail(what + ": " + std::strerror(errno));
  if (pid == 0) executar(argv.data(), escrita.get());
  ::close(escrita.release());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(leitura.get(), &err, sizeof(err))) < 0 && errno == EINTR) {
  }
  if (n == sizeof(err)) return base::fail(what + ": " + std::strerror(err));
  return {};
}

}  // namespace velmarin::platform
