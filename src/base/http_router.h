#pragma once

// The small HTTP server of the program's loopback APIs (the service's status API,
// the panel): a router of exact paths, or paths ending in one parameter segment,
// that tells a wrong method (405) from an unknown path (404) and answers HEAD as
// GET; and a server bound to 127.0.0.1 only that refuses (403) a request whose
// Host is not 127.0.0.1:<port> or localhost:<port>, or whose Origin, when there is
// one, is not http://127.0.0.1:<port> or http://localhost:<port>, so that a web
// page of another site cannot reach it through a rebound name. It sends no CORS
// headers. Each connection carries one request, handled in a task of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmarin::base::http {

struct Request {
  std::string method{};  // as sent; HEAD is routed as GET
  std::string path{};
  std::string param{};  // the value of the route's parameter segment, when it has one
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};

  // The first value of the header (name compared without regard to case), or "".
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType{};
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // Adds a route. `pattern` is an exact path, or a path whose last segment is
  // "{name}", which then matches any one non-empty segment (given as param).
  void handle(std::string method, std::string_view pattern, Handler handler);

  // Runs the route of the request; 405 with Allow when only the method differs,
  // 404 when no route has the path.
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::string prefix;  // the whole path, or everything before the parameter segment
    bool param = false;
    Handler handler;
  };
  [[nodiscard]] static bool matches(const Route& route, std::string_view path, std::string* param);
  std::vector<Route> routes_;
};

// A TCP socket listening on 127.0.0.1, waiting to be served.
class Listener {
 public:
  // Port 0 takes any free port. The error carries the system's reason.
  [[nodiscard]] static Result<Listener> Listen(int port);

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
  Listener(std::int64_t socket, int port) : socket_(socket), port_(port) {}
  std::int64_t release() { return std::exchange(socket_, -1); }
  std::int64_t socket_ = -1;
  int port_ = 0;
};

struct ServerOptions {
  // The whole request line and headers must arrive within this time, or the connection is cut.
  std::chrono::milliseconds headerTimeout{5000};
  // Longer bodies are refused with 413.
  std::size_t maxBody = std::size_t{1} << 20;
};

class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener until Shutdown (called from another thread, before or during
  // Serve). Gives nothing after a Shutdown, or the error when serving failed by itself.
  [[nodiscard]] Result<> Serve(Listener listener);

  // Stops accepting and lets the requests in flight finish for up to `grace`; the
  // connections still open then are cut. Returns false when some had to be cut.
  bool Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmarin::base::http
