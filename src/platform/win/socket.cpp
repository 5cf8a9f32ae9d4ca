// Loopback TCP over Winsock. Sockets are made without handle inheritance, so a child process
// never keeps a listener or a connection alive, and the listener takes its port exclusively:
// on Windows SO_REUSEADDR would let another program bind the same port and take connections.

#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Winsock is started once for the process and left running until it ends.
base::Result<> startWinsock() {
  // The static's initializer runs once even when threads arrive together. Its result is kept, so a
  // failed start is reported again on later calls, not retried.
  static int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return base::fail(win::systemError("WSAStartup", static_cast<DWORD>(started)));
  return {};
}

// Call it before any other Winsock call, closesocket included, which may replace the error code.
base::Error socketError(std::string_view what) { return win::systemError(what, static_cast<DWORD>(WSAGetLastError())); }

SocketAddress fromSockaddr(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return {ip, ntohs(addr.sin_port)};
}

// Winsock takes lengths as int, so a larger size is cut to 2147483647 and the caller goes on from
// the count returned.
int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

base::Result<SocketHandle> ListenLoopback(int port) {
  VB_TRY(startWinsock());
  SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::fail(socketError("socket"));
  BOOL yes = TRUE;
  // Has to come before bind, which is when the port is claimed.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; LocalPort then tells which.
  addr.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    base::Error err = socketError("bind");
    closesocket(s);
    return base::fail(err);
  }
  if (listen(s, SOMAXCONN) != 0) {
    base::Error err = socketError("listen");
    closesocket(s);
    return base::fail(err);
  }
  return static_cast<SocketHandle>(s);
}

int LocalPort(SocketHandle socket) { return LocalAddress(socket).port; }

SocketAddress PeerAddress(SocketHandle socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getpeername(sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return fromSockaddr(addr);
}

SocketAddress LocalAddress(SocketHandle socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return fromSockaddr(addr);
}

// True when a read would not block: data, a waiting connection on a listener, or a closed peer.
// False on timeout or error. Without a limit it waits indefinitely.
bool WaitReadable(SocketHandle socket, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, outside the loop, so a retry after an interruption waits only for the time left.
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (;;) {
    timeval wait{};
    if (deadline) {
      // Rounded up so that the wait does not end just short of the deadline, and held at zero once
      // it has passed, which makes select a plain poll. With 1500 ms left, the wait is 1 s and
      // 500000 µs.
      const auto left = std::max(std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()),
                                 std::chrono::microseconds(0));
      wait.tv_sec = static_cast<long>(left.count() / 1000000);
      wait.tv_usec = static_cast<long>(left.count() % 1000000);
    }
    // select overwrites both sets, so they are rebuilt on each pass.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(socket), &readable);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(sock(socket), &failed);
    const int n = select(0, &readable, nullptr, &failed, deadline ? &wait : nullptr);
    if (n < 0 && WSAGetLastError() == WSAEINTR) continue;
    return n > 0 && FD_ISSET(sock(socket), &readable);
  }
}

// Returns the bytes read, possibly fewer than asked, 0 when the peer has closed its side, and -1
// on error.
std::ptrdiff_t Receive(SocketHandle socket, char* buffer, std::size_t size) {
  const int n = recv(sock(socket), buffer, chunk(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// May accept only part of the data, so the caller has to send the rest itself.
std::ptrdiff_t Send(SocketHandle socket, const char* data, std::size_t size) {
  const int n = send(sock(socket), data, chunk(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Winsock's shutdown does not return a receive already blocked in another thread; cancelling
// the socket's pending I/O does.
void NotInherited(SocketHandle socket) {
  // The mask selects the inherit flag and the 0 clears it; a socket is a system handle, so the
  // cast holds.
  SetHandleInformation(reinterpret_cast<HANDLE>(sock(socket)), HANDLE_FLAG_INHERIT, 0);
}

// The handle stays open, so a thread blocked in Receive can return before CloseSocket frees the
// number for reuse.
void ShutdownSocket(SocketHandle socket) {
  shutdown(sock(socket), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(sock(socket)), nullptr);
}

void CloseSocket(SocketHandle socket) { closesocket(sock(socket)); }

}  // namespace velmarin::platform
