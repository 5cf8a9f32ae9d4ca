#pragma once

// A loopback HTTP server for the client tests: the test installs handlers; a
// handler that must hang until the test ends waits on `gate`, which the
// destructor cancels so that the server can stop at once.

#include <httplib.h>

#include <string>
#include <thread>

#include "base/context.h"
#include "testkit/testkit.h"

namespace velmarin::testpeer {

class Peer {
 public:
  Peer() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    testkit::waitFor([this] { return server.is_running(); }, std::chrono::seconds(5));
  }
  ~Peer() {
    gate.cancel();
    server.stop();
    thread_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server;
  base::Context gate = base::Context::Background().withCancel();

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velmarin::testpeer
