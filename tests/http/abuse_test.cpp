// The server in a process of its own under what any local program can do to it:
// connections that stall after their headers, connections that never speak, headers
// dripped a byte at a time, a chunked body of a gigabyte. Meanwhile a status request
// is answered every time, the abusers are cut off by the time-outs, and the process's
// memory stays small.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "platform/process.h"
#include "testkit/testkit.h"

namespace velmarin::http {
namespace {

using namespace std::chrono_literals;
using Conns = std::vector<std::unique_ptr<testhttp::Conn>>;

// A guard against a frozen server, not a measure: on an idle machine an answer takes a
// millisecond or two.
constexpr auto kAnswerGuard = 1s;

class AbusedServer : public ::testing::Test {
 protected:
  // Starts the server with these time-outs; false when it did not come up.
  bool start(std::chrono::milliseconds header, std::chrono::milliseconds body) {
    auto p = platform::Process::Start(
        {.program = HTTP_TEST_SERVER, .args = {std::to_string(header.count()), std::to_string(body.count())}});
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return false;
    }
    server_.emplace(std::move(*p));
    const auto line = server_->readLine();
    if (!line || !*line || !(*line)->starts_with("porta ")) return false;
    port_ = std::stoi((*line)->substr(6));
    return true;
  }

  [[nodiscard]] std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // GET on a new connection, answered within the guard.
  testhttp::Answer get(const std::string& path, std::chrono::milliseconds limit = 20s) const {
    testhttp::Conn c(port_);
    if (!c.send("GET " + path + " HTTP/1.1\r\n" + host() + "\r\n", limit)) return {};
    return c.readAnswer(false, limit);
  }

  // Twenty status requests in a row, each answered in full.
  void expectStatusAnsweredTwentyTimes() const {
    for (int i = 0; i < 20; ++i) {
      const testhttp::Answer a = get("/api/status", kAnswerGuard);
      EXPECT_EQ(a.status, 200) << "request " << i;
      EXPECT_EQ(a.body, "{\"status\":\"conectado\"}\n") << "request " << i;
    }
  }

  // Waits until the server counts at least `n` open connections besides the asking one.
  [[nodiscard]] bool waitForConnections(std::size_t n) const {
    return testkit::waitFor(
        [&] {
          const testhttp::Answer a = get("/conexoes");
          return a.status == 200 && std::stoul(a.body) > n;
        },
        20s);
  }

  static void expectAllClosed(Conns& conns, const char* what) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      EXPECT_TRUE(conns[i]->closedWithin(30s)) << what << " connection " << i << " was never cut off";
    }
  }

  std::optional<platform::Process> server_;
  int port_ = 0;
};

TEST_F(AbusedServer, StalledAndIdleConnectionsDelayNoRequestAndAreCutOff) {
  ASSERT_TRUE(start(5s, 3s));
  Conns stalled;
  Conns idle;
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<testhttp::Conn>(port_));
    ASSERT_TRUE(stalled.back()->send("POST /api/revisar HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\n"));
  }
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<testhttp::Conn>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(waitForConnections(250));
  expectStatusAnsweredTwentyTimes();
  expectAllClosed(stalled, "stalled");
  expectAllClosed(idle, "idle");
  // The server lets go of them too: only the asking connection stays.
  EXPECT_TRUE(testkit::waitFor([&] { return get("/conexoes").body == "1"; }, 20s));
}

TEST_F(AbusedServer, HeadersDrippedAByteAtATimeDelayNoRequestAndAreCutOff) {
  ASSERT_TRUE(start(5s, 3s));
  const std::string request =
      "GET /api/status HTTP/1.1\r\n" + host() + "X-Lento: " + std::string(200, 'a') + "\r\n\r\n";
  Conns drip;
  for (int i = 0; i < 50; ++i) drip.push_back(std::make_unique<testhttp::Conn>(port_));
  ASSERT_TRUE(waitForConnections(50));
  // One byte to each every quarter of a second, and a status request in between.
  for (std::size_t b = 0; b < 20; ++b) {
    for (auto& c : drip) c->send(request.substr(b, 1), 1s);
    const testhttp::Answer a = get("/api/status", kAnswerGuard);
    EXPECT_EQ(a.status, 200) << "request " << b;
    std::this_thread::sleep_for(250ms);
  }
  expectAllClosed(drip, "dripping");
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(AbusedServer, AGigabyteChunkedBodyIsRefusedWithoutBeingHeld) {
  ASSERT_TRUE(start(5s, 10s));
  testhttp::Conn c(port_);
  ASSERT_TRUE(c.send("POST /api/revisar HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  std::size_t sent = 0;
  while (sent < (std::size_t{1} << 30) && c.send(chunk, 10s)) sent += 0x10000;
  EXPECT_LT(sent, std::size_t{1} << 30) << "the server read the whole gigabyte";
  const testhttp::Answer a = c.readAnswer();
  EXPECT_TRUE(a.status == 413 || a.status == 0) << a.head;
  EXPECT_TRUE(c.closedWithin(20s));

  const testhttp::Answer memory = get("/memoria");
  ASSERT_EQ(memory.status, 200);
  EXPECT_LT(std::stol(memory.body), 64L * 1024) << "peak resident KiB";
  EXPECT_EQ(get("/api/status").status, 200);
}

}  // namespace
}  // namespace velmarin::http
