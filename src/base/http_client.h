#pragma once

// The program's one HTTP client (libcurl on Linux, WinHTTP on Windows: the two transports
// live in the platform layer). A request carries a method, an address, headers and either
// no body, a body in memory or a streamed body of known length (always sent with a
// Content-Length, never chunked). The answer's body is kept up to a cap or handed to a
// sink. Cancellation and deadlines come from the caller's Context; an overall time limit
// may be set per client. A client holds only its options and is safe to share between
// threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A streamed request body: `read` fills the front of the buffer and returns how
// many bytes it wrote, 0 at the end; `length` is the declared Content-Length.
struct HttpStream {
  std::function<Result<std::size_t>(std::span<char>)> read;
  std::int64_t length = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. Content-Length, Transfer-Encoding and Expect are
  // the client's own business: entries with those names are dropped.
  HttpHeaders headers;
  std::variant<std::monostate, std::string, HttpStream> body;
  // Answer bytes beyond this are not read; the answer then counts as complete.
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
  // When set, the answer's bytes go here instead of into HttpResponse::body.
  std::function<Result<>(std::string_view)> sink;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer, names as received
  std::string body;     // empty when the request had a sink
  bool truncated = false;

  // The first value of header `name` (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  struct Options {
    // Limit for the whole exchange; zero means none (the context still applies).
    std::chrono::milliseconds timeout{0};
    bool followRedirects = false;
  };

  HttpClient() = default;
  explicit HttpClient(Options opts) : opts_(opts) {}

  // Sends the request and reads the answer. Only http and https addresses are
  // accepted. A cancelled or expired context ends the exchange promptly with the
  // context's error; transport failures come back as errors; any status is a
  // successful exchange. Error texts never carry header values or the query.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) const;

 private:
  Options opts_;
};

}  // namespace velmarin::base
