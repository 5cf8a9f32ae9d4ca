/*
 * Routes requests to handlers and runs the loopback server on top of httplib. Each accepted
 * connection is recorded in the open set, read through a stream with a header deadline, checked
 * for Host and Origin, translated to this module's request type and passed to the router, whose
 * answer is translated back. Serve and Shutdown run on different threads and meet in Impl: its
 * mutex guards the two shutdown flags and the open set, while the listening socket is handed over
 * through httplib's own slot.
 */
#include "base/http_router.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "platform/socket.h"

namespace velmarin::base::http {
namespace {

using Clock = std::chrono::steady_clock;

bool sameText(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal would read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void answerText(Response& res, int status, std::string body) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = std::move(body);
}

// A connection's byte stream for httplib. The request line and headers must
// arrive before a deadline; after them (and for the answer) there is no limit
// other than the server's shutdown, which cuts the socket.
class DeadlineStream final : public httplib::Stream {
 public:
  // The deadline is one fixed instant, not a limit per read, so a client sending a byte at a time
  // does not extend it.
  DeadlineStream(platform::SocketHandle socket, std::chrono::milliseconds headerTimeout)
      : socket_(socket), deadline_(Clock::now() + headerTimeout) {}

  void headersRead() { deadline_.reset(); }

  // Bytes already buffered count as readable without asking the socket, which may have nothing
  // more to give.
  bool is_readable() const override { return pos_ < len_ || waitInput(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    // The socket is read again only when the buffer is used up, so a call may give less than
    // asked: with 10 bytes buffered and a size of 4, three calls return 4, 4 and 2.
    if (pos_ == len_) {
      if (!waitInput()) return -1;
      const std::ptrdiff_t n = platform::Receive(socket_, buffer_.data(), buffer_.size());
      // The end of the stream (0) or an error leaves the buffer marked empty, so no old bytes are
      // handed out afterwards.
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override { return platform::Send(socket_, ptr, size); }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress a = platform::PeerAddress(socket_);
    ip = std::move(a.ip);
    port = a.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress a = platform::LocalAddress(socket_);
    ip = std::move(a.ip);
    port = a.port;
  }
  socket_t socket() const override { return static_cast<socket_t>(socket_); }

 private:
  bool waitInput() const {
    if (!deadline_) return platform::WaitReadable(socket_, std::nullopt);
    // The cast drops fractions, so less than one whole millisecond left already counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return left.count() > 0 && platform::WaitReadable(socket_, left);
  }

  platform::SocketHandle socket_;
  std::optional<Clock::time_point> deadline_;
  std::array<char, 16 * 1024> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

Request fromHttplib(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  req.body = in.body;
  for (const auto& [name, value] : in.headers) req.headers.emplace_back(name, value);
  return req;
}

void toHttplib(const Response& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [name, value] : in.headers) out.set_header(name, value);
  out.set_content(in.body, in.contentType.empty() ? "text/plain; charset=utf-8" : in.contentType);
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameText(n, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return sameText(h.first, name); });
}

// "/jobs/{id}" is stored as the prefix "/jobs/" with param set, while "/jobs" is stored whole and
// compared exactly.
void Router::handle(std::string method, std::string_view pattern, Handler handler) {
  Route r{std::move(method), std::string(pattern), false, std::move(handler)};
  const std::size_t slash = pattern.rfind('/');
  // For a pattern without a slash, npos + 1 wraps to 0 and the whole pattern is taken as the last
  // segment.
  const std::string_view last = pattern.substr(slash + 1);
  // A bare "{}" has no name inside and stays literal text.
  if (last.size() > 2 && last.front() == '{' && last.back() == '}') {
    r.prefix = std::string(pattern.substr(0, slash + 1));
    r.param = true;
  }
  routes_.push_back(std::move(r));
}

// With the prefix "/jobs/", the path "/jobs/7" matches and gives "7"; "/jobs/" and "/jobs/7/log"
// do not match. param is written only on a match of a parameter route.
bool Router::matches(const Route& route, std::string_view path, std::string* param) {
  if (!route.param) return path == route.prefix;
  if (!path.starts_with(route.prefix)) return false;
  const std::string_view rest = path.substr(route.prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  if (param != nullptr) *param = std::string(rest);
  return true;
}

// Routes are tried in the order they were added and the first with both path and method wins. Only
// the lookup treats HEAD as GET: the handler still sees "HEAD" in req.method.
void Router::serve(Request& req, Response& res) const {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (!matches(route, req.path, nullptr)) continue;
    if (route.method == method) {
      (void)matches(route, req.path, &req.param);
      route.handler(req, res);
      return;
    }
    // The path is known but the method differs, which turns the final answer from 404 into 405.
    // With GET and POST routes on a path, a PUT is told "GET, POST".
    allowed.push_back(route.method);
  }
  if (allowed.empty()) return answerText(res, 404, "404 page not found\n");
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  answerText(res, 405, "Method Not Allowed\n");
  res.headers.emplace_back("Allow", allow);
}

Result<Listener> Listener::Listen(int port) {
  // The port is read back from the socket below, since a request for port 0 leaves the choice to
  // the system.
  VB_TRY_ASSIGN(const platform::SocketHandle socket, platform::ListenLoopback(port));
  return Listener(socket, platform::LocalPort(socket));
}

// release() leaves -1 in the source, so its destructor closes nothing and the socket keeps a
// single owner.
Listener::Listener(Listener&& other) noexcept : socket_(other.release()), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this test a self-assignment would close the socket it is meant to keep.
  if (this != &other) {
    if (socket_ >= 0) platform::CloseSocket(socket_);
    socket_ = other.release();
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (socket_ >= 0) platform::CloseSocket(socket_);
}

std::string Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

// httplib's server with our own connection handling: one request per connection,
// read through a DeadlineStream, and every open connection known so that a
// shutdown can cut the ones that outlive its grace.
struct Server::Impl final : httplib::Server {
  // Each listed method sends every path to dispatch, so the Router, not httplib's own matching,
  // decides between 404 and 405. The lambda keeps this pointer, which stays valid because Server
  // holds Impl on the heap.
  Impl(Router r, ServerOptions o) : router(std::move(r)), options(o) {
    set_payload_max_length(options.maxBody);
    const auto route = [this](const httplib::Request& in, httplib::Response& out) { dispatch(in, out); };
    Get(".*", route);  // HEAD too
    Post(".*", route);
    Put(".*", route);
    Patch(".*", route);
    Delete(".*", route);
    Options(".*", route);
  }

  // Host and Origin must name this loopback server, not another site.
  [[nodiscard]] bool loopbackRequest(const httplib::Request& in) const {
    const std::string port = std::to_string(listenPort);
    const std::string host = in.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
    // A missing Origin is accepted, as clients other than browsers usually send none; one that is
    // present but empty is refused.
    if (!in.has_header("Origin")) return true;
    const std::string origin = in.get_header_value("Origin");
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  }

  void dispatch(const httplib::Request& in, httplib::Response& out) const {
    Response res;
    if (!loopbackRequest(in)) {
      answerText(res, 403, "Forbidden\n");
    } else {
      Request req = fromHttplib(in);
      router.serve(req, res);
    }
    toHttplib(res, out);
  }

  bool process_and_close_socket(socket_t sock) override {
    const auto handle = static_cast<platform::SocketHandle>(sock);
    {
      // The cutting check and the insertion share one lock, so a connection is either in the set
      // when Shutdown cuts it or closed right here.
      std::lock_guard lock(mu);
      if (cutting) {
        platform::CloseSocket(handle);
        return true;
      }
      open.insert(handle);
    }
    DeadlineStream stream(handle, options.headerTimeout);
    bool closed = false;
    // httplib calls the lambda once the headers are parsed and before it reads the body, so the
    // deadline does not cover the body or the handler.
    const bool ok = process_request(stream, /*close_connection=*/true, closed, [&stream](httplib::Request& req) {
      stream.headersRead();
      // A request that announces no body has none (httplib would wait for the end of the connection).
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        req.set_header("Content-Length", "0");
      }
    });
    // Erasing and closing happen under the lock that Shutdown holds while walking the set.
    // Otherwise it could shut down a handle number the system had already given to another socket.
    std::lock_guard lock(mu);
    open.erase(handle);
    platform::CloseSocket(handle);
    drained.notify_all();
    return ok;
  }

  // The listening socket passes through the base class's slot for it.
  void adopt(platform::SocketHandle socket) { svr_sock_ = static_cast<socket_t>(socket); }
  // The exchange lets one caller at most obtain the socket, and the empty slot tells httplib's
  // accept loop that the stop was intended.
  [[nodiscard]] socket_t takeListening() { return svr_sock_.exchange(INVALID_SOCKET); }

  Router router;
  ServerOptions options;
  int listenPort = 0;

  std::mutex mu;
  std::condition_variable drained;
  bool stopped = false;  // Shutdown was called
  bool cutting = false;  // the grace has passed: connections are cut on sight
  std::set<platform::SocketHandle> open;
};

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(router), options)) {}

// Defined here because unique_ptr needs the complete Impl type to destroy it.
Server::~Server() = default;

Result<> Server::Serve(Listener listener) {
  {
    std::lock_guard lock(impl_->mu);
    // Shutdown came first: the listener still owns its socket and closes it on return.
    if (impl_->stopped) return {};
    // The port must be set before accepting starts, since the Host and Origin checks read it
    // without the lock.
    impl_->listenPort = listener.port();
    // Handing over under the same lock as the stopped check means a later Shutdown finds the
    // socket in the slot.
    impl_->adopt(listener.release());
  }
  if (!impl_->listen_after_bind()) return fail("servidor HTTP: falha ao aceitar conexões");
  return {};
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  const socket_t listening = impl_->takeListening();
  if (listening != INVALID_SOCKET) {
    // On Linux, closing alone does not wake a thread blocked in accept, so the socket is shut down
    // first.
    platform::ShutdownSocket(listening);
    platform::CloseSocket(listening);
  }
  std::unique_lock lock(impl_->mu);
  // The wait releases the mutex, which lets finishing connections remove themselves from the set.
  if (impl_->drained.wait_for(lock, grace, [this] { return impl_->open.empty(); })) return true;
  impl_->cutting = true;
  // These sockets are shut down but not closed: each connection's own thread sees its stream end
  // and then does the closing.
  for (platform::SocketHandle s : impl_->open) platform::ShutdownSocket(s);
  return false;
}

}  // namespace velmarin::base::http
