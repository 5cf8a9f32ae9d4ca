#pragma once

// A bare HTTP/1.1 client for tests of the loopback servers, on both systems: it sends
// bytes exactly as written (any Host, Origin, method or framing, a request in pieces)
// and reads answers byte for byte, so every byte of an answer can be checked. Every
// wait has a limit, so a server that never answers fails the test instead of hanging it.
// A connection belongs to the thread that made it; the connections of one thread share
// one I/O context, so a test can hold hundreds open.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::testhttp {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;  // 0: the connection ended (or the time ran out) without a whole answer
  std::string head;
  std::string body;

  // The value of a header of the answer (name without regard to case), or "".
  [[nodiscard]] std::string header(std::string_view name) const {
    std::string lowerHead = head;
    std::ranges::transform(lowerHead, lowerHead.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string key = "\r\n" + std::string(name) + ":";
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lowerHead.find(key);
    if (at == std::string::npos) return {};
    std::size_t from = at + key.size();
    while (from < head.size() && head[from] == ' ') ++from;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(int port) : socket_(io()) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
    connected_ = !ec;
  }

  // Whether the connection was made.
  [[nodiscard]] bool connected() const { return connected_; }

  // Sends every byte; false when the connection failed or `limit` passed first.
  bool send(std::string_view data, std::chrono::milliseconds limit = 20s) {
    if (!connected_) return false;
    bool done = false;
    boost::system::error_code result;
    boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                             [&](boost::system::error_code ec, std::size_t) {
                               result = ec;
                               done = true;
                             });
    wait(done, limit);
    return !result && done;
  }

  // Reads one answer (headers, then the body its Content-Length announces; for a HEAD
  // request none); bytes after it stay for the next call.
  Answer readAnswer(bool head = false, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(deadline)) return {};
    }
    Answer a;
    a.head = pending_.substr(0, end + 2);
    if (!a.head.starts_with("HTTP/1.") || a.head.size() < 12) return {};
    const std::string length = a.header("Content-Length");
    const std::size_t size = head || length.empty() ? 0 : std::stoul(length);
    while (pending_.size() < end + 4 + size) {
      if (!readMore(deadline)) return {};
    }
    a.status = std::stoi(a.head.substr(9, 3));
    a.body = pending_.substr(end + 4, size);
    pending_.erase(0, end + 4 + size);
    return a;
  }

  // Whether the server ended the connection (an end of input or a reset) within
  // `limit`; whatever it sent first is dropped.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (readMore(deadline)) pending_.clear();
    return ended_;
  }

 private:
  static boost::asio::io_context& io() {
    thread_local boost::asio::io_context context;
    return context;
  }

  // Runs this thread's I/O until `done`, or cancels what is pending at `limit`.
  void wait(const bool& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    io().restart();
    while (!done && Clock::now() < deadline) io().run_one_until(deadline);
    if (!done) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io().restart();
      while (!done) io().run_one();
    }
  }

  // Appends what arrives before the deadline; false at the end of the connection or the time.
  bool readMore(Clock::time_point deadline) {
    if (!connected_ || ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    char buffer[16384];
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    socket_.async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    wait(done, left);
    pending_.append(buffer, got);
    if (result && result != boost::asio::error::operation_aborted) ended_ = true;
    return !result;
  }

  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool ended_ = false;
  std::string pending_;
};

// Sends the request as written on a new connection and reads one answer.
inline Answer roundTrip(int port, std::string_view request) {
  Conn c(port);
  if (!c.send(request)) return {};
  return c.readAnswer(request.starts_with("HEAD "));
}

// A request with the Host the server expects and optional extra header lines ("Name: value\r\n").
inline Answer request(int port, std::string_view method, std::string_view path, std::string_view extra = {},
                      std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(path) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + std::string(extra);
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + std::string(body);
  return roundTrip(port, text);
}

}  // namespace velmarin::testhttp
