#include "http/server.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmarin::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long, and for how many bytes, a connection closed after an answer keeps reading
// what the client still sends, so that closing on unread input (which resets the
// connection) does not destroy the answer before the client has read it.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
// The pause before accepting again after the system refused a connection for lack of
// descriptors or memory.
constexpr auto kAcceptRetry = 50ms;
// Room in a connection's read buffer beyond the header limit, for one read of body or
// of the next pipelined request.
constexpr std::size_t kReadRoom = std::size_t{64} << 10;

// The threads that run handlers, apart from the network threads, so that a slow
// handler never holds up the reading and writing of other connections. A thread is
// added whenever every thread is busy, up to a cap; a finished thread waits for the
// next request.
class Workers {
 public:
  explicit Workers(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void run(std::move_only_function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      wake_.notify_one();
    }
  }

  // Lets the jobs given so far finish, then joins every thread.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Whether the browser says the request is a top-level GET navigation to a document.
bool navigation(const bhttp::request_header<>& msg) {
  return (msg.method() == bhttp::verb::get || msg.method() == bhttp::verb::head) && msg.count("Sec-Fetch-Mode") == 1 &&
         msg.count("Sec-Fetch-Dest") == 1 && beast::iequals(msg["Sec-Fetch-Mode"], "navigate") &&
         beast::iequals(msg["Sec-Fetch-Dest"], "document");
}

// The request's one Host names this server, its Origin (if any) too, and no browser
// says that another site sent it (unless `crossSiteNavigation` and it is a navigation).
bool loopbackRequest(const bhttp::request_header<>& fields, int port, bool crossSiteNavigation) {
  const std::string p = std::to_string(port);
  if (fields.count(bhttp::field::host) != 1) return false;
  const std::string_view host = fields[bhttp::field::host];
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
  const auto [from, to] = fields.equal_range("Sec-Fetch-Site");
  for (auto it = from; it != to; ++it) {
    if (beast::iequals(it->value(), "cross-site") && !(crossSiteNavigation && navigation(fields))) return false;
  }
  const std::size_t origins = fields.count(bhttp::field::origin);
  if (origins == 0) return true;
  const std::string_view origin = fields[bhttp::field::origin];
  return origins == 1 && (origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p);
}

}  // namespace

class Connection;

struct Server::Impl {
  Impl(Router r, ServerOptions o) : router(std::move(r)), options(o), workers(options.maxHandlers) {}

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  // On the accepting strand: no more connections.
  void stopAccepting();
  void forget(std::uint64_t id);
  // The open connections, to act on outside the lock (dropping the last reference to
  // one ends it, which takes the lock).
  [[nodiscard]] std::vector<std::shared_ptr<Connection>> openConnections();
  [[nodiscard]] std::size_t countOpen() const {
    std::lock_guard lock(mu);
    return open.size();
  }

  const Router router;
  const ServerOptions options;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable drained;
  bool serving = false;
  bool stopping = false;
  std::atomic<bool> draining = false;   // answers end their connections
  std::atomic<bool> accepting = false;  // changed on the accepting strand only
  std::optional<base::Error> failure;
  std::map<std::uint64_t, std::weak_ptr<Connection>> open;
  std::uint64_t nextId = 0;

  // Destroyed before everything above, since what is still queued in it may end connections.
  net::io_context io;
  net::strand<net::io_context::executor_type> acceptStrand = net::make_strand(io);
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry;
  Workers workers;
};

// One client connection: its requests read, handled and answered one after another.
// Everything but the handler runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { Headers, Body, Handling, Writing, Closing };

  Connection(Server::Impl& server, std::uint64_t id, tcp::socket socket)
      : server_(server), id_(id), stream_(std::move(socket)), buffer_(server.options.maxHeaderBytes + kReadRoom) {}
  ~Connection() { server_.forget(id_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // The server stops: close now when waiting for a request that has not begun; the
  // others close after their answer.
  void finish() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Headers && self->buffer_.size() == 0) self->close();
    });
  }

  // Closes at once, whatever the connection is doing.
  void cut() {
    cut_ = true;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Whether the connection is still reading a request (so it holds no request in hand)
  // and has not been cut yet; and since when it reads.
  [[nodiscard]] bool reading() const {
    const Phase p = phase_;
    return (p == Phase::Headers || p == Phase::Body) && !cut_;
  }
  [[nodiscard]] Clock::time_point readingSince() const { return Clock::time_point(Clock::duration(since_.load())); }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  void enter(Phase p) {
    phase_ = p;
    since_ = Clock::now().time_since_epoch().count();
  }

  void readHeader() {
    // A new connection counts as waiting since it was accepted (the order the cap goes
    // by); a kept-alive one since its last answer.
    if (parser_) {
      enter(Phase::Headers);
    }
    version_ = 11;
    head_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBody);
    stream_.expires_after(server_.options.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return readFailed(ec);
    const auto& msg = parser_->get();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    request_ = Request{};
    request_.method = std::string(msg.method_string());
    // A body the parser would not take as one would be read as the next request.
    if (!ParseTarget(msg.target(), request_) ||
        (msg.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked())) {
      return answerAndClose(TextAnswer(400, "Bad Request\n"));
    }
    if (!loopbackRequest(msg, server_.port, server_.options.crossSiteNavigation))
      return answerAndClose(TextAnswer(403, "Forbidden\n"));
    if (parser_->is_done()) return handle();
    enter(Phase::Body);
    stream_.expires_after(server_.options.bodyTimeout);
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      bhttp::async_write(stream_, *go, [self = shared_from_this(), go](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Connection::onBody, shared_from_this()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec) return readFailed(ec);
    handle();
  }

  // A request that could not be read: a 4xx when the client can still take one, else
  // the connection just closes (the client went away, sent nothing, or was too slow).
  void readFailed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return answerAndClose(TextAnswer(431, "Request Header Fields Too Large\n"));
    if (ec == bhttp::error::body_limit) return answerAndClose(TextAnswer(413, "Request Entity Too Large\n"));
    const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) return answerAndClose(TextAnswer(400, "Bad Request\n"));
    close();
  }

  void handle() {
    enter(Phase::Handling);
    stream_.expires_never();
    auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    for (const auto& field : msg) request_.headers.emplace_back(field.name_string(), field.value());
    request_.body = std::move(msg.body());
    server_.workers.run([self = shared_from_this(), work = net::make_work_guard(server_.io)]() mutable {
      Response res;
      try {
        self->server_.router.serve(self->request_, res);
      } catch (const std::exception&) {
        res = TextAnswer(500, "Internal Server Error\n");
      }
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res)]() mutable { self->answer(std::move(res), self->keepAlive_); });
    });
  }

  void answerAndClose(Response res) { answer(std::move(res), false); }

  void answer(Response res, bool keepAlive) {
    if (phase_ == Phase::Closing) return;
    enter(Phase::Writing);
    const bool keep = keepAlive && !server_.draining;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(version_);
    out->result(static_cast<unsigned>(res.status));
    out->set(bhttp::field::content_type, res.contentType.empty() ? "text/plain; charset=utf-8" : res.contentType);
    for (const auto& [name, value] : server_.options.headers) out->set(name, value);
    for (const auto& [name, value] : res.headers) out->insert(name, value);
    out->keep_alive(keep);
    if (head_) {
      out->content_length(res.body.size());
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    stream_.expires_after(server_.options.writeTimeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      // A shutdown that came while the answer was written ends the connection too.
      if (keep && !self->server_.draining) return self->readHeader();
      self->linger();
    });
  }

  // Ends the sending side, then reads and drops what the client still sends, for a
  // while, before closing.
  void linger() {
    enter(Phase::Closing);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadRoom),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ >= kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    enter(Phase::Closing);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Server::Impl& server_;
  const std::uint64_t id_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  std::size_t lingered_ = 0;
  std::atomic<Phase> phase_ = Phase::Headers;
  std::atomic<Clock::rep> since_ = Clock::now().time_since_epoch().count();
  std::atomic<bool> cut_ = false;
};

void Server::Impl::accept() {
  acceptor->async_accept(net::make_strand(io), beast::bind_front_handler(&Impl::onAccept, this));
}

void Server::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (!accepting) return;
  if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument || ec == net::error::not_socket) {
    {
      std::lock_guard lock(mu);
      failure = base::Error("servidor HTTP: aceitar conexões: " + ec.message());
    }
    stopAccepting();
    for (const auto& c : openConnections()) c->cut();
    return;
  }
  if (ec) {
    // Out of descriptors or memory, or a client that gave up before it was accepted:
    // the listener itself is fine.
    retry.emplace(acceptStrand, kAcceptRetry);
    retry->async_wait([this](beast::error_code wec) {
      if (!wec && accepting) accept();
    });
    return;
  }
  platform::NotInherited(static_cast<platform::SocketHandle>(socket.native_handle()));
  // At the cap, the connection that has been reading a request for the longest makes room.
  std::shared_ptr<Connection> evicted;
  const bool full = countOpen() >= options.maxConnections;
  if (full) {
    for (const auto& c : openConnections()) {
      if (c->reading() && (!evicted || c->readingSince() < evicted->readingSince())) evicted = c;
    }
  }
  if (!full || evicted) {
    if (evicted) evicted->cut();
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu);
      conn = std::make_shared<Connection>(*this, nextId, std::move(socket));
      open.emplace(nextId++, conn);
    }
    conn->start();
  }
  accept();
}

void Server::Impl::stopAccepting() {
  accepting = false;
  beast::error_code ignored;
  acceptor->close(ignored);
  if (retry) retry->cancel();
  std::lock_guard lock(mu);
  drained.notify_all();
}

void Server::Impl::forget(std::uint64_t id) {
  std::lock_guard lock(mu);
  open.erase(id);
  if (open.empty()) drained.notify_all();
}

std::vector<std::shared_ptr<Connection>> Server::Impl::openConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu);
  for (const auto& [id, weak] : open) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

base::Result<Listener> Listener::Listen(int port) {
  VB_TRY_ASSIGN(const platform::SocketHandle socket, platform::ListenLoopback(port));
  return Listener(socket, platform::LocalPort(socket));
}

Listener::Listener(Listener&& other) noexcept : socket_(other.release()), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (socket_ != platform::kNoSocket) platform::CloseSocket(socket_);
    socket_ = other.release();
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (socket_ != platform::kNoSocket) platform::CloseSocket(socket_);
}

std::string Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(router), options)) {}

Server::~Server() = default;

base::Result<> Server::Serve(Listener listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
    impl_->port = listener.port();
    beast::error_code ec;
    impl_->acceptor.emplace(impl_->acceptStrand);
    const platform::SocketHandle socket = listener.release();
    impl_->acceptor->assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(socket), ec);
    if (ec) {
      platform::CloseSocket(socket);
      return base::fail("servidor HTTP: " + ec.message());
    }
    impl_->serving = true;
    impl_->accepting = true;
    impl_->accept();
  }
  {
    std::vector<std::jthread> more;
    for (int i = 1; i < impl_->options.ioThreads; ++i) more.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
  }
  impl_->workers.stop();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  if (impl_->failure) return base::fail(*impl_->failure);
  return {};
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(impl_->mu);
  impl_->stopping = true;
  if (!impl_->serving) return true;
  impl_->draining = true;
  lock.unlock();
  net::post(impl_->acceptStrand, [impl = impl_.get()] {
    impl->stopAccepting();
    for (const auto& c : impl->openConnections()) c->finish();
  });
  lock.lock();
  const bool inTime = impl_->drained.wait_for(
      lock, grace, [this] { return !impl_->serving || (!impl_->accepting && impl_->open.empty()); });
  lock.unlock();
  if (inTime) return true;
  for (const auto& c : impl_->openConnections()) c->cut();
  return false;
}

std::size_t Server::Connections() const { return impl_->countOpen(); }

}  // namespace velmarin::http
