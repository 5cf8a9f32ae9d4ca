#pragma once

// A forked child process for tests that need a second process: the child runs a function and
// exits with its result; it can send lines back to the parent while it keeps running.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmarin::posixtest {

class Child {
 public:
  // What the child's function gets: a way to send one line to the parent.
  class Link {
   public:
    explicit Link(int fd) : fd_(fd) {}
    void send(const std::string& line) const {
      std::string out = line + "\n";
      const char* p = out.data();
      std::size_t left = out.size();
      while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }

   private:
    int fd_;
  };

  explicit Child(const std::function<int(const Link&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      int code = body(Link(fds[1]));
      std::_Exit(code);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line the child sent, or nothing when it ended or `timeout` passed first.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (::read(fd_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Waits for the child; its exit code, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Ends the child at once, as a crash or a kill from outside would, and reaps it.
  void killHard() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Keeps a child alive until it is killed.
[[noreturn]] inline void sleepForever() {
  for (;;) ::pause();
}

}  // namespace velmarin::posixtest
