#pragma once

// The routing of the program's loopback HTTP servers (the service's status API, the
// panel): exact paths, or paths with one parameter segment anywhere ("/api/execucoes/{id}/cancelar");
// a wrong method (405) told apart from an unknown path (404), also for methods nobody
// routes; HEAD answered as GET; the query string decoded; a tree of files compiled into
// the executable served at the paths no route takes; and guards that look at every
// request under a path prefix before its route (the panel's secret header).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/files.h"

namespace velmarin::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method{};  // as sent; HEAD is routed as GET
  std::string path{};    // percent-decoded
  std::string param{};   // the value of the route's parameter segment, when it has one
  Fields query{};        // decoded name and value pairs, in the order sent, repeated names kept
  Fields headers{};
  std::string body{};

  // The first value of the header (name compared without regard to case), or "".
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
  // Every value of the header, in the order sent.
  [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
  // The first value of the query parameter, or nothing when the query does not name it.
  [[nodiscard]] std::optional<std::string> queryValue(std::string_view name) const;
  // Every value of the query parameter, in order.
  [[nodiscard]] std::vector<std::string> queryValues(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType{};  // "text/plain; charset=utf-8" when left empty
  std::string body{};
  Fields headers{};
};

// Reads the request target "/path?query" into req.path and req.query. False when it is
// not a path, or when it holds a broken percent escape, an encoded NUL, or an encoded
// "/" in the path (which would let one segment pass for two).
[[nodiscard]] bool ParseTarget(std::string_view target, Request& req);

// A plain-text answer, as the router and the server write their own refusals.
[[nodiscard]] Response TextAnswer(int status, std::string body);

using Handler = std::function<void(const Request&, Response&)>;
// Looks at a request before its route: an answer refuses the request, nothing lets it on.
using Guard = std::function<std::optional<Response>(const Request&)>;

class Router {
 public:
  // Adds a route. A segment of `pattern` written "{name}" matches any one non-empty
  // segment, whose value the handler gets as req.param; a pattern has at most one.
  // Where an exact route and one with a parameter both match, the exact one wins.
  void handle(std::string method, std::string_view pattern, Handler handler);

  // Serves `tree` for GET and HEAD at the paths no route takes ("/" gives index.html).
  void files(FileTree tree);

  // Every request whose path starts with `prefix` passes `guard` first.
  void guard(std::string prefix, Guard guard);

  // Answers the request: a guard's refusal, the route's answer, a file, 405 with Allow
  // when only the method differs, or 404.
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::optional<std::size_t> paramAt;  // the index of the "{name}" segment
    Handler handler;
  };
  [[nodiscard]] static bool matches(const Route& route, const std::vector<std::string_view>& path);

  std::vector<Route> routes_;
  std::vector<std::pair<std::string, Guard>> guards_;
  FileTree files_;
};

}  // namespace velmarin::http
