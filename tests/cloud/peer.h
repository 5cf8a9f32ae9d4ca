#pragma once

// A loopback HTTP/1.1 server for the client tests, on Boost.Asio so that it runs in the test
// program on both systems. The test installs handlers by method and path; each connection
// carries one request, answered with a Content-Length and closed. A handler that must hang
// until the test ends waits on `gate`, which the destructor cancels so that the server can
// stop at once. Request headers are kept as received, duplicates included, so a test can
// count them.

#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace velmarin::testpeer {

struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::ranges::lexicographical_compare(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
  }
};
// Header names compare without regard to case, as HTTP wants.
using Headers = std::multimap<std::string, std::string, NameLess>;

struct Request {
  std::string method;
  std::string target;  // path and query, as sent
  Headers headers;
  std::string body;
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // beside the content's own
  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void set_content(std::string content, std::string type) {
    body = std::move(content);
    contentType = std::move(type);
  }
};

using Handler = std::function<void(const Request&, Response&)>;

class Routes {
 public:
  void Get(const std::string& path, Handler h) { add("GET", path, std::move(h)); }
  void Put(const std::string& path, Handler h) { add("PUT", path, std::move(h)); }
  void Post(const std::string& path, Handler h) { add("POST", path, std::move(h)); }

  // The handler for the request's method and path (the target without its query).
  [[nodiscard]] Handler find(const Request& req) const {
    std::lock_guard lock(mu_);
    auto it = handlers_.find({req.method, req.target.substr(0, req.target.find('?'))});
    return it == handlers_.end() ? Handler() : it->second;
  }

 private:
  void add(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[{method, path}] = std::move(h);
  }
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
};

class Peer {
 public:
  Peer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~Peer() {
    gate.cancel();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // A connection of our own wakes the blocked accept, which then sees the stop.
    boost::asio::ip::tcp::socket waker(io_);
    boost::system::error_code ec;
    waker.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    thread_.join();
    for (std::thread& t : connections_) t.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  Routes server;
  base::Context gate = base::Context::Background().withCancel();

 private:
  using tcp = boost::asio::ip::tcp;

  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      connections_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    boost::asio::streambuf in;
    const std::size_t headEnd = boost::asio::read_until(socket, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + headEnd);
    in.consume(headEnd);
    Request req = parseHead(head);
    if (auto length = req.headers.find("Content-Length"); length != req.headers.end()) {
      const std::size_t want = std::stoull(length->second);
      if (in.size() < want) boost::asio::read(socket, in, boost::asio::transfer_exactly(want - in.size()), ec);
      req.body.assign(boost::asio::buffers_begin(in.data()),
                      boost::asio::buffers_begin(in.data()) + std::min(want, in.size()));
    }

    Response res;
    if (Handler h = server.find(req)) {
      h(req, res);
    } else {
      res.status = 404;
    }
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.contentType +
                      "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + res.body;
    boost::asio::write(socket, boost::asio::buffer(out), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  static Request parseHead(const std::string& head) {
    Request req;
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      req.headers.emplace(line.substr(0, colon), line.substr(v));
    }
    return req;
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace velmarin::testpeer
