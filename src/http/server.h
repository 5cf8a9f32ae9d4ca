#pragma once

// The loopback HTTP server of the program's local APIs. It listens on 127.0.0.1 only,
// sends no CORS headers, and refuses (403) a request whose one Host header is not
// 127.0.0.1:<port> or localhost:<port>, whose Origin, when there is one, is not
// http://127.0.0.1:<port> or http://localhost:<port>, or whose Sec-Fetch-Site is
// cross-site: a web page of another site cannot reach it, not even through a name
// rebound to 127.0.0.1.
//
// No local program can freeze it by stalling: every connection reads and writes
// asynchronously with deadlines of its own (request headers, body, answer), bodies and
// headers are capped (chunked bodies too), connections are capped, and handlers run on
// threads apart from the network ones, one request at a time per connection. Requests
// on one connection (kept alive or pipelined) are answered in order; a request that
// cannot be read is answered 4xx and its connection closed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "http/router.h"
#include "platform/socket.h"

namespace velmarin::http {

// A TCP socket listening on 127.0.0.1, waiting to be served.
class Listener {
 public:
  // Port 0 takes any free port. The error carries the system's reason.
  [[nodiscard]] static base::Result<Listener> Listen(int port);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  [[nodiscard]] int port() const { return port_; }
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;

 private:
  friend class Server;
  Listener(platform::SocketHandle socket, int port) : socket_(socket), port_(port) {}
  platform::SocketHandle release() { return std::exchange(socket_, platform::kNoSocket); }
  platform::SocketHandle socket_ = platform::kNoSocket;
  int port_ = 0;
};

struct ServerOptions {
  // The request line and headers must arrive within this time of the connection's
  // opening, or of the previous answer on a kept-alive connection.
  std::chrono::milliseconds headerTimeout{5000};
  // The body must arrive within this time of the headers.
  std::chrono::milliseconds bodyTimeout{10000};
  // The answer must be taken by the client within this time.
  std::chrono::milliseconds writeTimeout{10000};
  // Longer bodies are refused with 413.
  std::size_t maxBody = std::size_t{1} << 20;
  // Longer request lines and headers are refused with 431.
  std::size_t maxHeaderBytes = std::size_t{16} << 10;
  // At this many open connections a new one closes the oldest still waiting for its
  // request (or is itself closed when every connection has a request in hand).
  std::size_t maxConnections = 256;
  // Threads that move the bytes; handlers run on threads of their own.
  int ioThreads = 2;
  // Handlers running at once; further requests wait for a free thread.
  std::size_t maxHandlers = 64;
  // Headers every answer carries, the server's own refusals included.
  Fields headers{};
  // Lets through a cross-site GET that the browser marks as a top-level navigation to a
  // document (a page opening this server's page from a local file); every other
  // cross-site request is still refused. Such a request carries no header of the
  // caller's choosing, so it can read nothing that needs one.
  bool crossSiteNavigation = false;
};

class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener until Shutdown (called from another thread, before or during
  // Serve); once only. Gives nothing after a Shutdown, or the error when serving
  // failed by itself. Returns when every request taken has been answered or cut.
  [[nodiscard]] base::Result<> Serve(Listener listener);

  // Stops accepting, closes the connections waiting for a request, and lets the
  // requests in flight finish (their connections close after the answer) for up to
  // `grace`; the connections still open then are cut. False when some had to be cut.
  bool Shutdown(std::chrono::milliseconds grace);

  // The connections open right now.
  [[nodiscard]] std::size_t Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmarin::http
