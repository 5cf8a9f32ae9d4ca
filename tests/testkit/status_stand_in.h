#pragma once

// A loopback stand-in for the running service's status API (GET /api/status), for the code
// that asks the service whether a backup runs. Serves with cpp-httplib, so Linux programs only.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "testkit/testkit.h"

namespace velmarin::testkit {

class StatusStandIn {
 public:
  explicit StatusStandIn(httplib::Server::Handler handler) {
    server_.Get("/api/status", std::move(handler));
    // Bound and listening from here on: connections wait in the backlog until the loop accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Answers every request with `body` as JSON.
  explicit StatusStandIn(const std::string& body)
      : StatusStandIn(
            [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); }) {}
  // stop() only reaches a loop that has started, so the loop is waited for first.
  ~StatusStandIn() {
    using namespace std::chrono_literals;
    waitFor([this] { return server_.is_running(); }, 60s);
    server_.stop();
    thread_.join();
  }
  StatusStandIn(const StatusStandIn&) = delete;
  StatusStandIn& operator=(const StatusStandIn&) = delete;

  // The address to put in VELMARIN_STATUS_ADDR.
  [[nodiscard]] std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velmarin::testkit
