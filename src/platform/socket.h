#pragma once

// Loopback TCP for the program's own small HTTP servers: a listener bound to
// 127.0.0.1 only, and the few calls a server needs on an accepted connection
// (wait for input with a limit, receive, send, shut down, close).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmarin::platform {

// A socket as the system names it (a descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = std::int64_t;
inline constexpr SocketHandle kNoSocket = -1;

// A listening socket on 127.0.0.1:port (port 0: any free port), never on another
// address. The error carries the system's reason ("address already in use").
[[nodiscard]] base::Result<SocketHandle> ListenLoopback(int port);

// The local port a socket is bound to; 0 when the system cannot say.
[[nodiscard]] int LocalPort(SocketHandle socket);

struct SocketAddress {
  std::string ip;
  int port = 0;
};
[[nodiscard]] SocketAddress PeerAddress(SocketHandle socket);
[[nodiscard]] SocketAddress LocalAddress(SocketHandle socket);

// Waits until input (or the end of it) can be read; without a limit it waits
// until then. False when the limit passed first or the socket failed.
[[nodiscard]] bool WaitReadable(SocketHandle socket, std::optional<std::chrono::milliseconds> limit);

// One receive or send call: the bytes moved, 0 at the end of input, -1 on failure.
// Sending to a peer that went away fails; it never stops the process.
[[nodiscard]] std::ptrdiff_t Receive(SocketHandle socket, char* buffer, std::size_t size);
[[nodiscard]] std::ptrdiff_t Send(SocketHandle socket, const char* data, std::size_t size);

// Keeps a socket made by another library (an accepted connection) out of the child
// processes started later, which would otherwise hold the connection open.
void NotInherited(SocketHandle socket);

// Ends both directions at once, waking any call blocked on the socket.
void ShutdownSocket(SocketHandle socket);
void CloseSocket(SocketHandle socket);

}  // namespace velmarin::platform
