/*
 * Opens a loopback TCP listener and wraps the IPv4 calls made on socket descriptors.
 * ListenLoopback guards its descriptor until it is listening, then hands it to the caller, and
 * CloseSocket ends it. Address queries answer a failure with an empty address, while Receive and
 * Send return the system's negative result.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/fd.h"

namespace velmarin::platform {
namespace {

int fd(SocketHandle socket) { return static_cast<int>(socket); }

base::Error socketError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

SocketAddress fromSockaddr(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return {ip, ntohs(addr.sin_port)};
}

}  // namespace

base::Result<SocketHandle> ListenLoopback(int port) {
  posix::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return base::fail(socketError("socket", errno));
  // A restarted service must not wait for the previous one's closed connections to expire.
  int yes = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which LocalPort can then read from the bound socket.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(socketError("bind", errno));
  }
  if (::listen(s.get(), SOMAXCONN) != 0) return base::fail(socketError("listen", errno));
  return s.release();
}

int LocalPort(SocketHandle socket) { return LocalAddress(socket).port; }

SocketAddress PeerAddress(SocketHandle socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return fromSockaddr(addr);
}

SocketAddress LocalAddress(SocketHandle socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return fromSockaddr(addr);
}

bool WaitReadable(SocketHandle socket, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a poll restarted after a signal waits only for what is left: a
  // 500 ms limit interrupted at 200 ms continues for about 300 ms.
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (;;) {
    int wait = -1;
    if (deadline) {
      // Rounding up keeps a remainder such as 0.4 ms from becoming 0 and ending the wait early; a
      // passed deadline gives 0, a check without blocking.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd p{fd(socket), POLLIN, 0};
    const int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::ptrdiff_t Receive(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd(socket), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t Send(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process. The count can be below size, leaving the rest to the caller.
    const ssize_t n = ::send(fd(socket), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void NotInherited(SocketHandle socket) { ::fcntl(fd(socket), F_SETFD, FD_CLOEXEC); }

void ShutdownSocket(SocketHandle socket) { ::shutdown(fd(socket), SHUT_RDWR); }

void CloseSocket(SocketHandle socket) { ::close(fd(socket)); }

}  // namespace velmarin::platform
