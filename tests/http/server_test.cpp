// The loopback server over real connections: the Host, Origin and Sec-Fetch-Site
// refusals, HEAD, kept-alive and pipelined requests, the framing of bodies (lengths,
// chunks, caps), malformed requests, the time-outs, the connection cap, handlers that
// take their time, and the shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "http/raw_client.h"
#include "served.h"
#include "testkit/testkit.h"

namespace velmarin::http {
namespace {

using namespace std::chrono_literals;

// Each successful route answers with its own text, so a test can tell which request an answer
// belongs to. The reset route echoes the body it received after "reset:", which shows a body read
// too short or too long. "/falha" throws before it sets anything.
Router sampleRouter() {
  Router r;
  r.handle("GET", "/api/status", [](const Request&, Response& res) { res.body = "status"; });
  r.handle("POST", "/api/status/reset", [](const Request& req, Response& res) { res.body = "reset:" + req.body; });
  r.handle("GET", "/falha", [](const Request&, Response&) { throw std::runtime_error("falhou"); });
  return r;
}

std::string hostLine(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// The server still answers a plain request.
void expectServing(int port) {
  // This takes only the port, so it does not depend on the connection the calling test has just
  // used or lost. The EXPECT checks let a loop over cases go on after a failure.
  const testhttp::Answer a = testhttp::request(port, "GET", "/api/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "status");
}

TEST(LoopbackServer, RefusesForeignHostsAndOrigins) {
  Served s(sampleRouter());
  const std::string port = std::to_string(s.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // The headers are raw lines with their endings, so that a case can leave Host out or send a
  // header twice.
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {host, 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", 200},
      {host + "Origin: http://127.0.0.1:" + port + "\r\n", 200},
      {host + "Sec-Fetch-Site: same-origin\r\n", 200},
      {host + "Sec-Fetch-Site: none\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:1" + port + "\r\n", 403},
      {"", 403},
      {host + "Host: evil.example:" + port + "\r\n", 403},
      {"Host: evil.example:" + port + "\r\n" + host, 403},
      {host + host, 403},
      {host + "Origin: http://evil.example\r\n", 403},
      {host + "Origin: null\r\n", 403},
      {host + "Origin: https://127.0.0.1:" + port + "\r\n", 403},
      {host + "Origin: http://127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 403},
      {host + "Sec-Fetch-Site: cross-site\r\n", 403},
      {host + "Sec-Fetch-Site: Cross-Site\r\n", 403},
      {host + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {host + "Origin: http://127.0.0.1:" + port + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const Case& c : cases) {
    const testhttp::Answer a = testhttp::roundTrip(s.port(), "GET /api/status HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.headers;
    // This holds for the accepted requests as well: without this header a browser does not let a
    // page of another origin read the answer.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "") << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "Forbidden\n");
    }
  }
}

TEST(LoopbackServer, HeadAnswersLikeGetWithoutTheBody) {
  Served s(sampleRouter());
  const testhttp::Answer get = testhttp::request(s.port(), "GET", "/api/status");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "status");
  // The answer to HEAD announces the length a GET gets, and no body follows it: the
  // next answer on the connection starts right after its headers.
  testhttp::Conn c(s.port());
  // Both requests go out in one write, so the second answer follows the first directly on the same
  // connection.
  ASSERT_TRUE(c.send("HEAD /api/status HTTP/1.1\r\n" + hostLine(s.port()) + "\r\nGET /api/status HTTP/1.1\r\n" +
                     hostLine(s.port()) + "\r\n"));
  // The flag matters because the headers announce six bytes that never come; a reader going by the
  // length alone would take them from the next answer.
  const testhttp::Answer head = c.readAnswer(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  // "status" has six bytes.
  EXPECT_EQ(head.header("Content-Length"), "6");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.readAnswer().body, "status");
}

TEST(LoopbackServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Served s(sampleRouter());
  const std::string host = hostLine(s.port());
  testhttp::Conn c(s.port());
  // A lone exchange comes first; the burst below then reuses the connection, which shows that it
  // stayed open after an answer.
  ASSERT_TRUE(c.send("GET /api/status HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(c.readAnswer().body, "status");
  // Three requests in one write; the last asks to close.
  ASSERT_TRUE(c.send("POST /api/status/reset HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab" +
                     "GET /nada HTTP/1.1\r\n" + host + "\r\n" +  //
                     "POST /api/status/reset HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 1\r\n\r\nc"));
  // The lengths 2 and 1 mark where the bodies end. One byte too many or too few would shift the
  // start of the following request, and these texts would no longer match. The 404 in the middle
  // must not end the connection.
  EXPECT_EQ(c.readAnswer().body, "reset:ab");
  EXPECT_EQ(c.readAnswer().status, 404);
  const testhttp::Answer last = c.readAnswer();
  EXPECT_EQ(last.body, "reset:c");
  // The server announces the close in the header as well as carrying it out.
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(20s));

  // HTTP/1.0 closes after its answer unless it asks otherwise.
  testhttp::Conn old(s.port());
  // No Connection header is sent, so the version alone decides that the connection closes.
  ASSERT_TRUE(old.send("GET /api/status HTTP/1.0\r\n" + host + "\r\n"));
  const testhttp::Answer a = old.readAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.head.starts_with("HTTP/1.0 200")) << a.head;
  EXPECT_TRUE(old.closedWithin(20s));
}

// Each request as sent, the status it gets (0: the connection closes without an answer),
// and whether the connection must be closed after it. The server goes on after each.
TEST(LoopbackServer, ReadsBodiesWithinTheirFramingAndCap) {
  // A cap of 16 bytes lets the cases reach both sides of the limit with tiny bodies.
  Served s(sampleRouter(), {.maxBody = 16});
  const std::string start = "POST /api/status/reset HTTP/1.1\r\n" + hostLine(s.port());
  // The body is compared only where the status is 200; the refusals are judged by status and
  // closing.
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    bool closes;
  };
  // A length of 16 passes and 17 gets 413. The gigabyte case sends no body, so the refusal must
  // come from the announced number. Chunk sizes are hexadecimal: "10" is 16 bytes and fills the
  // cap, the next single byte makes 17, and "40000000" is a gibibyte of which three bytes are
  // sent. Equal lengths given twice are accepted, but differing lengths, or a length together with
  // chunks, leave the end of the body in doubt and get 400.
  const Case cases[] = {
      {"length", start + "Content-Length: 2\r\n\r\n{}", 200, "reset:{}", false},
      {"no body", start + "\r\n", 200, "reset:", false},
      {"length at the cap", start + "Content-Length: 16\r\n\r\n" + std::string(16, 'x'), 200,
       "reset:" + std::string(16, 'x'), false},
      {"length over the cap", start + "Content-Length: 17\r\n\r\n" + std::string(17, 'x'), 413, "", true},
      {"a gigabyte announced", start + "Content-Length: 1073741824\r\n\r\n", 413, "", true},
      {"chunks", start + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n3\r\nabc\r\n0\r\n\r\n", 200, "reset:{}abc",
       false},
      {"chunks over the cap",
       start + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'x') + "\r\n1\r\ny\r\n", 413, "", true},
      {"one huge chunk", start + "Transfer-Encoding: chunked\r\n\r\n40000000\r\nabc", 413, "", true},
      {"same length twice", start + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 200, "reset:{}", false},
      {"two lengths", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400, "", true},
      {"length list", start + "Content-Length: 2, 3\r\n\r\n{}x", 400, "", true},
      {"length not a number", start + "Content-Length: abc\r\n\r\n", 400, "", true},
      {"negative length", start + "Content-Length: -1\r\n\r\n", 400, "", true},
      {"empty length", start + "Content-Length: \r\n\r\n", 400, "", true},
      {"length and chunks", start + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "", true},
      {"chunks and length", start + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n", 400, "", true},
      {"coding not chunked", start + "Transfer-Encoding: gzip\r\n\r\n{}", 400, "", true},
      {"broken chunk size", start + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "", true},
      {"100-continue", start + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", 100, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since the refused ones end theirs.
    testhttp::Conn conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    testhttp::Answer a = conn.readAnswer();
    // A status of 100 in the table means two answers: the interim one, then the final one. The
    // client sends its body along with the headers without waiting, and both answers must still
    // come.
    if (c.status == 100) {
      EXPECT_EQ(a.status, 100);
      a = conn.readAnswer();
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "reset:{}");
    } else {
      EXPECT_EQ(a.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(a.body, c.body);
      }
    }
    // After a refusal the server has no reliable start for a next request, so it must close rather
    // than read leftover body bytes as one.
    if (c.closes) {
      EXPECT_TRUE(conn.closedWithin(20s));
    } else {
      // The connection goes on to its next request.
      ASSERT_TRUE(conn.send("GET /api/status HTTP/1.1\r\n" + hostLine(s.port()) + "\r\n"));
      EXPECT_EQ(conn.readAnswer().body, "status");
    }
    expectServing(s.port());
  }
}

TEST(LoopbackServer, MalformedRequestsGetA4xxAndTheServerGoesOn) {
  // The limit is 4096 bytes, so the 8192-byte header and request line both exceed it.
  Served s(sampleRouter(), {.maxHeaderBytes = 4096});
  const std::string host = hostLine(s.port());
  std::string manyHeaders;
  // The lines run from 8 bytes ("X-0: a" and its ending) to 11, about 54 thousand bytes together,
  // far over the header limit although no single line is long.
  for (int i = 0; i < 5000; ++i) manyHeaders += "X-" + std::to_string(i) + ": a\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  // Apart from the first case, the requests carry a valid Host, so the refusal comes from the
  // fault named and not from the Host check. Bad syntax gets 400 and excess size 431. In "a\x01z"
  // the z ends the hexadecimal escape; a letter from a to f there would become part of it.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /api/status\r\n" + host + "\r\n", 400},
      {"unknown protocol", "GET /api/status FTP/1.1\r\n" + host + "\r\n", 400},
      {"target not a path", "GET api/status HTTP/1.1\r\n" + host + "\r\n", 400},
      {"absolute target", "GET http://127.0.0.1/api/status HTTP/1.1\r\n" + host + "\r\n", 400},
      {"broken escape", "GET /api/st%zzatus HTTP/1.1\r\n" + host + "\r\n", 400},
      {"encoded NUL", "GET /api/status%00 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"header without colon", "GET /api/status HTTP/1.1\r\n" + host + "sem dois pontos\r\n\r\n", 400},
      {"space before colon", "GET /api/status HTTP/1.1\r\n" + host + "X-A : b\r\n\r\n", 400},
      {"control byte in a value", "GET /api/status HTTP/1.1\r\n" + host + "X-A: a\x01z\r\n\r\n", 400},
      {"bare line feeds", "GET /api/status HTTP/1.1\n" + host + "\n", 400},
      {"too many headers", "GET /api/status HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
      {"one huge header", "GET /api/status HTTP/1.1\r\n" + host + "X-A: " + std::string(8192, 'a') + "\r\n\r\n", 431},
      {"huge request line", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testhttp::Conn conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_EQ(conn.readAnswer().status, c.status);
    // Once the head cannot be parsed, the next request has no known start, so the connection ends
    // with the answer.
    EXPECT_TRUE(conn.closedWithin(20s));
    expectServing(s.port());
  }

  // A body longer than announced: the rest is read as the next request, which is not one.
  testhttp::Conn conn(s.port());
  ASSERT_TRUE(
      conn.send("POST /api/status/reset HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}xyz e mais\r\n\r\n"));
  // The length of 2 takes just "{}", and that request is answered normally. The rest, "xyz e
  // mais", has the three words of a request line, but "e" is no path and "mais" no HTTP version,
  // hence the 400.
  EXPECT_EQ(conn.readAnswer().body, "reset:{}");
  EXPECT_EQ(conn.readAnswer().status, 400);
  EXPECT_TRUE(conn.closedWithin(20s));
  expectServing(s.port());
}

TEST(LoopbackServer, AHandlerThatThrowsGives500) {
  Served s(sampleRouter());
  const testhttp::Answer a = testhttp::request(s.port(), "GET", "/falha");
  EXPECT_EQ(a.status, 500);
  // The client gets a fixed text; the exception's own message, "falhou", does not appear in the
  // answer.
  EXPECT_EQ(a.body, "Internal Server Error\n");
  expectServing(s.port());
}

TEST(LoopbackServer, SlowClientsAreCutOffByTheirDeadlines) {
  Served s(sampleRouter(), {.headerTimeout = 500ms, .bodyTimeout = 500ms});
  const std::string host = hostLine(s.port());
  // Headers dripped a byte at a time: every piece comes well within any per-read
  // limit, the whole never within the header deadline.
  testhttp::Conn drip(s.port());
  // The padding makes the request over 400 bytes long. At about 20 ms a byte it would take more
  // than 8 seconds, while the deadline of 500 ms passes after roughly 25 bytes.
  const std::string request = "GET /api/status HTTP/1.1\r\n" + host + "X-Lento: " + std::string(400, 'a') + "\r\n\r\n";
  bool cut = false;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    // A cut can show in two ways, as a failed send or as a close seen while waiting. The wait also
    // sets the pace of the drip.
    cut = !drip.send(request.substr(i, 1)) || drip.closedWithin(20ms);
  }
  EXPECT_TRUE(cut || drip.closedWithin(20s)) << "the whole request was taken";
  // Headers whose body never comes, and a connection that never sends anything.
  testhttp::Conn stalled(s.port());
  // The headers are complete and 3 of the 100 bytes arrive, so here it is the body deadline that
  // must end the wait.
  ASSERT_TRUE(stalled.send("POST /api/status/reset HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\nabc"));
  testhttp::Conn idle(s.port());
  // Without this check a connection that was never made could pass for one that the server closed.
  ASSERT_TRUE(idle.connected());
  EXPECT_TRUE(stalled.closedWithin(20s));
  EXPECT_TRUE(idle.closedWithin(20s));
  expectServing(s.port());
}

TEST(LoopbackServer, ASlowHandlerDelaysNoOtherRequest) {
  Gate gate;
  Router r = sampleRouter();
  // The handler holds the gate by reference, so the gate is declared before the server and is
  // destroyed after it.
  r.handle("GET", "/lento", [&](const Request&, Response& res) {
    gate.pass();
    res.body = "terminou";
  });
  // With a single I/O thread, a handler run on that thread would block the whole server at the
  // first slow request.
  Served s(std::move(r), {.ioThreads = 1});
  // Declared after the server, this is destroyed before it: if an ASSERT leaves the test early,
  // the waiting handlers are let go before the server is torn down.
  const auto opened = gate.openAtEnd();
  std::vector<std::unique_ptr<testhttp::Conn>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<testhttp::Conn>(s.port()));
    ASSERT_TRUE(slow.back()->send("GET /lento HTTP/1.1\r\n" + hostLine(s.port()) + "\r\n"));
  }
  // The plain request proves something only once the three slow ones are really held inside their
  // handler.
  ASSERT_TRUE(gate.waitForWaiting(3));
  expectServing(s.port());
  gate.open();
  for (auto& c : slow) EXPECT_EQ(c->readAnswer().body, "terminou");
}

TEST(LoopbackServer, AtTheCapANewConnectionTakesTheOldestWaitingOnesPlace) {
  Served s(sampleRouter(), {.maxConnections = 3});
  // The order in which these three connect is what the test is about: this one sends nothing and
  // must be the one to go.
  testhttp::Conn oldest(s.port());
  testhttp::Conn older(s.port());
  ASSERT_TRUE(older.send("GET /api/st"));  // half a request: still waiting for it
  testhttp::Conn old(s.port());
  // A client can count as connected before the server has taken the connection in, so the test
  // waits for the server's own count to reach the cap.
  ASSERT_TRUE(testkit::waitFor([&] { return s.server().Connections() == 3; }, 20s));
  // This is the fourth connection, and its answer shows that a place was made for it.
  expectServing(s.port());
  EXPECT_TRUE(oldest.closedWithin(20s));
  // The others were not touched: the half request can still be finished.
  ASSERT_TRUE(older.send("atus HTTP/1.1\r\n" + hostLine(s.port()) + "\r\n"));
  EXPECT_EQ(older.readAnswer().body, "status");
}

TEST(LoopbackServer, AtTheCapWithEveryRequestInHandANewConnectionIsClosed) {
  Gate gate;
  Router r = sampleRouter();
  r.handle("GET", "/lento", [&](const Request&, Response& res) {
    gate.pass();
    res.body = "terminou";
  });
  Served s(std::move(r), {.maxConnections = 2});
  const auto opened = gate.openAtEnd();
  std::vector<std::unique_ptr<testhttp::Conn>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<testhttp::Conn>(s.port()));
    ASSERT_TRUE(busy.back()->send("GET /lento HTTP/1.1\r\n" + hostLine(s.port()) + "\r\n"));
  }
  // A connection still waiting for its request could be displaced, so both requests must be in
  // their handlers before the third client arrives.
  ASSERT_TRUE(gate.waitForWaiting(2));
  testhttp::Conn refused(s.port());
  EXPECT_TRUE(refused.closedWithin(20s));
  gate.open();
  for (auto& c : busy) EXPECT_EQ(c->readAnswer().body, "terminou");
  // With the two answers sent, those connections wait for a next request again, so a new one can
  // get a place.
  expectServing(s.port());
}

TEST(LoopbackServer, ShutdownFinishesRequestsInFlightAndClosesIdleConnections) {
  Gate gate;
  Router r = sampleRouter();
  r.handle("GET", "/lento", [&](const Request&, Response& res) {
    gate.pass();
    res.body = "terminou";
  });
  Served s(std::move(r));
  const auto opened = gate.openAtEnd();
  testhttp::Conn idle(s.port());
  ASSERT_TRUE(idle.send("GET /api/status HTTP/1.1\r\n" + hostLine(s.port()) + "\r\n"));
  EXPECT_EQ(idle.readAnswer().body, "status");  // kept alive, now waiting for its next request
  testhttp::Conn inFlight(s.port());
  ASSERT_TRUE(inFlight.send("GET /lento HTTP/1.1\r\n" + hostLine(s.port()) + "\r\n"));
  ASSERT_TRUE(gate.waitForWaiting(1));

  // Stopping waits for the request in flight, which is held by the gate this thread has to open.
  // It therefore runs on a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { return s.stop(20s); });
  // The idle connection must close while the slow request is still held, not after it.
  EXPECT_TRUE(idle.closedWithin(20s));
  // A new connection is tried on each round until one fails, since accepting ends at some moment
  // after the stop begins.
  EXPECT_TRUE(testkit::waitFor([&] { return !testhttp::Conn(s.port()).connected(); }, 20s)) << "still accepting";
  gate.open();
  const testhttp::Answer a = inFlight.readAnswer();
  EXPECT_EQ(a.body, "terminou");
  // The client did not ask to close; the server adds the header because it is shutting down.
  EXPECT_EQ(a.header("Connection"), "close");
  EXPECT_TRUE(inFlight.closedWithin(20s));
  EXPECT_TRUE(stopped.get());
}

TEST(LoopbackServer, ShutdownCutsAConnectionThatOutlivesTheGrace) {
  Served s(sampleRouter());
  testhttp::Conn c(s.port());
  // The interim answer shows that the server has begun the request and waits for the rest
  // of its body: a connection merely accepted would count as idle and close at once.
  ASSERT_TRUE(c.send("POST /api/status/reset HTTP/1.1\r\n" + hostLine(s.port()) +
                     "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  ASSERT_EQ(c.readAnswer().status, 100);
  ASSERT_TRUE(c.send("abc"));
  // Only 3 of the 100 bytes are there, so the request cannot finish. The false result reports that
  // the grace of 100 ms ran out first.
  EXPECT_FALSE(s.stop(100ms));
  EXPECT_TRUE(c.closedWithin(20s));
}

TEST(LoopbackServer, ShutdownBeforeServeEndsServeAtOnce) {
  Server server(sampleRouter());
  auto listener = Listener::Listen(0);
  ASSERT_TRUE(listener.has_value());
  EXPECT_TRUE(server.Shutdown(1s));
  // The earlier shutdown must be remembered: a Serve that ignored it would block here for good.
  // Ending this way counts as success, not as an error.
  EXPECT_TRUE(server.Serve(std::move(*listener)).has_value());
}

TEST(LoopbackServer, ATakenPortIsRefusedWithTheSystemsReason) {
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one.
  auto first = Listener::Listen(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->address(), "127.0.0.1:" + std::to_string(first->port()));
  auto second = Listener::Listen(first->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().text().starts_with("bind: ")) << second.error().text();
  // A text longer than the prefix means that a reason follows it; the wording is left to the
  // system.
  EXPECT_GT(second.error().text().size(), std::string("bind: ").size());
}

}  // namespace
}  // namespace velmarin::http
