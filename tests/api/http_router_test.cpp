// The loopback HTTP server and its router: 404 against 405, HEAD as GET, one path
// parameter, the Host and Origin checks, the header deadline and the shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/raw_http.h"
#include "base/http_router.h"

namespace velmarin::base::http {
namespace {

using namespace std::chrono_literals;

// The handlers set just the body, so the 200 the tests expect is what a Response holds unless
// something changes it. Each body names the route that ran, and echoes req.body or req.param to
// show what reached the handler. GET and DELETE share the path /api/execucoes/{id}, so a wrong
// method there has two methods to report in Allow.
Router sampleRouter() {
  Router r;
  r.handle("GET", "/api/status", [](const Request&, Response& res) { res.body = "status"; });
  r.handle("POST", "/api/status/reset", [](const Request& req, Response& res) { res.body = "reset:" + req.body; });
  r.handle("DELETE", "/api/execucoes/{id}", [](const Request& req, Response& res) { res.body = "del:" + req.param; });
  r.handle("GET", "/api/execucoes/{id}", [](const Request& req, Response& res) { res.body = "get:" + req.param; });
  return r;
}

TEST(Router, PicksTheRouteOrTellsWhatIsWrong) {
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  // Paths are matched whole and with regard to case: a trailing slash or /API/STATUS is a 404.
  // {id} takes exactly one non-empty segment, so both /api/execucoes/ and /api/execucoes/a/b miss
  // it. A known path with an unregistered method gives 405 instead, and Allow lists the registered
  // methods, without HEAD.
  const Case cases[] = {
      {"GET", "/api/status", 200, "status", ""},
      {"HEAD", "/api/status", 200, "status", ""},
      {"POST", "/api/status", 405, "Method Not Allowed\n", "GET"},
      {"GET", "/api/status/", 404, "404 page not found\n", ""},
      {"GET", "/API/STATUS", 404, "404 page not found\n", ""},
      {"GET", "/api/execucoes/abc-1", 200, "get:abc-1", ""},
      {"DELETE", "/api/execucoes/abc-1", 200, "del:abc-1", ""},
      {"PUT", "/api/execucoes/abc-1", 405, "Method Not Allowed\n", "DELETE, GET"},
      {"GET", "/api/execucoes/", 404, "404 page not found\n", ""},
      {"GET", "/api/execucoes/a/b", 404, "404 page not found\n", ""},
      {"GET", "/nada", 404, "404 page not found\n", ""},
  };
  const Router r = sampleRouter();
  for (const Case& c : cases) {
    Request req{.method = c.method, .path = c.path};
    Response res;
    // The router is called directly, with no socket between. A HEAD therefore still leaves the GET
    // handler's body in res; that it does not reach the client is checked over a real connection
    // in HeadAnswersLikeGetWithoutTheBody.
    r.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    // Stays empty when no Allow header is set, so an empty allow in the table also demands that
    // 200 and 404 answers carry none.
    std::string allow;
    for (const auto& [name, value] : res.headers) {
      if (name == "Allow") allow = value;
    }
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.path;
  }
}

// A server on a free port, serving in a thread of its own until the fixture ends.
class Served {
 public:
  explicit Served(Router router, ServerOptions options = {}) : server_(std::move(router), options) {
    auto listener = Listener::Listen(0);
    EXPECT_TRUE(listener.has_value());
    // Port 0 leaves the choice to the system, so the real port has to be read here, before the
    // listener is moved into the serving thread.
    port_ = listener->port();
    // The lambda is mutable because it moves the listener on into Serve. It also holds this, so a
    // Served must stay where it was built while the thread runs.
    result_ = std::async(std::launch::async,
                         [this, l = std::move(*listener)]() mutable { return server_.Serve(std::move(l)); });
  }
  ~Served() { stop(0ms); }
  // Ends the serving and waits for its thread: get() returns once Serve has, and Serve must report
  // success after a shutdown. get() also leaves result_ invalid, so a later call, such as the
  // destructor's after a test stopped the server itself, returns true and does nothing. Otherwise
  // the result is Shutdown's: whether everything ended within the grace.
  bool stop(std::chrono::milliseconds grace) {
    if (!result_.valid()) return true;
    const bool inTime = server_.Shutdown(grace);
    EXPECT_TRUE(result_.get().has_value());
    return inTime;
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  Server server_;
  int port_ = 0;
  std::future<Result<>> result_;
};

TEST(LoopbackServer, RefusesForeignHostsAndOrigins) {
  Served s(sampleRouter());
  const std::string port = std::to_string(s.port());
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:1" + port + "\r\n", 403},
      {"", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: https://127.0.0.1:" + port + "\r\n", 403},
  };
  for (const Case& c : cases) {
    // Sent through roundTrip because testhttp::request would add a correct Host of its own.
    const testhttp::Answer a = testhttp::roundTrip(s.port(), "GET /api/status HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.headers;
    // Holds for the accepted cases too: even a permitted Origin gets no CORS header.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "") << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "Forbidden\n");
    }
  }
}

TEST(LoopbackServer, HeadAnswersLikeGetWithoutTheBody) {
  Served s(sampleRouter());
  const testhttp::Answer get = testhttp::request(s.port(), "GET", "/api/status");
  const testhttp::Answer head = testhttp::request(s.port(), "HEAD", "/api/status");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "status");
  EXPECT_EQ(head.status, 200);
  // The client reads up to the server's close, so a body sent after the HEAD headers would show up
  // here.
  EXPECT_EQ(head.body, "");
}

TEST(LoopbackServer, BodiesReachTheHandlerAndTooLargeOnesAreRefused) {
  Served s(sampleRouter(), {.maxBody = 16});
  EXPECT_EQ(testhttp::request(s.port(), "POST", "/api/status/reset", "", "{}").body, "reset:{}");
  // 17 bytes is one more than maxBody allows.
  EXPECT_EQ(testhttp::request(s.port(), "POST", "/api/status/reset", "", std::string(17, 'x')).status, 413);
}

TEST(LoopbackServer, HeadersSentTooSlowlyAreCutOff) {
  // With a five-digit port the request is 51 bytes, which makes 17 pieces of 3 bytes. At 200 ms
  // each they take about 3.4 s, well past the 1.5 s limit, while the gap between two pieces stays
  // far below it.
  Served s(sampleRouter(), {.headerTimeout = 1500ms});
  const int fd = testhttp::connectTo(s.port());
  ASSERT_GE(fd, 0);
  // Each piece comes well within any per-read limit, the whole too late.
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
  const auto began = std::chrono::steady_clock::now();
  bool sent = true;
  for (std::size_t i = 0; i < request.size() && sent; i += 3) {
    // Sending fails once the server has closed the connection, which ends the loop early.
    sent = testhttp::sendAll(fd, request.substr(i, 3));
    std::this_thread::sleep_for(200ms);
  }
  const testhttp::Answer a = testhttp::readAnswer(fd, 5s);
  ::close(fd);
  // Status 0 means the connection ended without an answer: the server closes it and sends no error
  // status.
  EXPECT_EQ(a.status, 0) << a.head;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // The server itself goes on answering.
  EXPECT_EQ(testhttp::request(s.port(), "GET", "/api/status").status, 200);
}

TEST(LoopbackServer, ShutdownLetsARequestInFlightFinish) {
  // Declared before the server so that it outlives the handler, which holds it by reference.
  std::atomic<bool> entered = false;
  Router r;
  r.handle("GET", "/lento", [&](const Request&, Response& res) {
    entered = true;
    std::this_thread::sleep_for(500ms);
    res.body = "terminou";
  });
  Served s(std::move(r));
  // The request blocks until it is answered, so it runs in a thread of its own. The loop below
  // then waits until the handler has been entered; otherwise stop could come before the request
  // and there would be nothing in flight to finish.
  auto answer = std::async(std::launch::async, [&] { return testhttp::request(s.port(), "GET", "/lento"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  // The handler needs 500 ms and the grace is 5 s, so the shutdown must report that all ended in
  // time.
  EXPECT_TRUE(s.stop(5s));
  EXPECT_EQ(answer.get().body, "terminou");
  EXPECT_LT(testhttp::connectTo(s.port()), 0) << "still accepting after shutdown";
}

TEST(LoopbackServer, ShutdownCutsAConnectionThatOutlivesTheGrace) {
  Served s(sampleRouter());
  // A client that sends half a request and waits.
  const int fd = testhttp::connectTo(s.port());
  ASSERT_GE(fd, 0);
  // Announces 100 bytes and sends 3, so the server is left waiting for 97 that do not come.
  ASSERT_TRUE(testhttp::sendAll(fd, "POST /api/status/reset HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                                        "\r\nContent-Length: 100\r\n\r\nabc"));
  // Gives the server time to accept the connection and start reading, so that the shutdown meets
  // it in the middle of a request.
  std::this_thread::sleep_for(200ms);
  const auto began = std::chrono::steady_clock::now();
  // False says that the grace ran out. stop also waits for Serve to return, so the time limit
  // below shows that the stuck connection was cut and not waited for.
  EXPECT_FALSE(s.stop(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ::close(fd);
}

TEST(LoopbackServer, ShutdownBeforeServeEndsServeAtOnce) {
  Server server(sampleRouter());
  auto listener = Listener::Listen(0);
  ASSERT_TRUE(listener.has_value());
  // With nothing being served the shutdown succeeds at once, but the server must remember it: a
  // Serve that began afresh afterwards would block this test for good.
  EXPECT_TRUE(server.Shutdown(1s));
  EXPECT_TRUE(server.Serve(std::move(*listener)).has_value());
}

TEST(LoopbackServer, ATakenPortIsRefusedWithTheSystemsReason) {
  auto first = Listener::Listen(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->address(), "127.0.0.1:" + std::to_string(first->port()));
  // first is still alive and holds the port, so the second Listen must fail.
  auto second = Listener::Listen(first->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find("in use"), std::string::npos) << second.error().text();
}

}  // namespace
}  // namespace velmarin::base::http
