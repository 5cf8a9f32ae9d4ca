#pragma once

// A server on a free loopback port, serving in a thread of its own until the fixture
// ends, and a latch for handlers that must stay busy until a test lets them go.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "http/server.h"

namespace velmarin::http {

class Served {
 public:
  explicit Served(Router router, ServerOptions options = {}) : server_(std::move(router), options) {
    auto listener = Listener::Listen(0);
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port();
    result_ = std::async(std::launch::async,
                         [this, l = std::move(*listener)]() mutable { return server_.Serve(std::move(l)); });
  }
  ~Served() { stop(std::chrono::milliseconds(0)); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Shuts the server down and waits for Serve; whether it ended within the grace.
  bool stop(std::chrono::milliseconds grace) {
    if (!result_.valid()) return true;
    const bool inTime = server_.Shutdown(grace);
    EXPECT_TRUE(result_.get().has_value());
    return inTime;
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] Server& server() { return server_; }

 private:
  Server server_;
  int port_ = 0;
  std::future<base::Result<>> result_;
};

// Handlers wait on it until the test opens it; the test can wait for how many are waiting.
// Declared before the server, with openAtEnd() after it, the gate opens (even when the
// test fails half-way) before the server waits for its handlers.
class Gate {
 public:
  [[nodiscard]] auto openAtEnd() {
    return std::unique_ptr<Gate, void (*)(Gate*)>(this, [](Gate* g) { g->open(); });
  }

  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  [[nodiscard]] bool waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace velmarin::http
