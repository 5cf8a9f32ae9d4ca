#pragma once

// A bare HTTP/1.1 client for tests of the loopback servers: it sends a request
// byte for byte as written (any Host, Origin or method) and reads the answer up
// to the server's close, so every byte of the answer can be checked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

namespace velmarin::testhttp {

struct Answer {
  int status = 0;  // 0: the connection ended without an answer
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

// An open connection to 127.0.0.1:port; -1 when nobody listens.
inline int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads to the end of the connection, for up to `limit`, and splits the answer.
inline Answer readAnswer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string raw;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  Answer a;
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// Sends the request as written and reads the whole answer.
inline Answer roundTrip(int port, std::string_view request) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  Answer a = sendAll(fd, request) ? readAnswer(fd) : Answer{};
  ::close(fd);
  return a;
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
