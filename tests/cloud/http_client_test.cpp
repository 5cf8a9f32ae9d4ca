// The shared HTTP client against a real loopback server.

#include "base/http_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "peer.h"
#include "testkit/testkit.h"

namespace velmarin::base {
namespace {

using namespace std::chrono_literals;
using testpeer::Peer;

// What the server saw of the last request.
struct Seen {
  // Requests are recorded on the server's thread while the test thread waits in send, so the
  // shared fields are guarded by this mutex.
  std::mutex mu;
  std::string method, body;
  testpeer::Headers headers;
  int count = 0;

  // The request fields are overwritten each time, while count grows. A count of 0 therefore shows
  // that no request reached /echo.
  void record(const testpeer::Request& req) {
    std::lock_guard lock(mu);
    method = req.method;
    body = req.body;
    headers = req.headers;
    ++count;
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mu);
    return headers.count(name) > 0;
  }
  // A missing header also gives "", so absence has to be checked with has().
  std::string value(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// The routes are registered in the constructor body, after all members exist, because the handlers
// capture this and use seen, target and peer.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    auto echo = [this](const testpeer::Request& req, testpeer::Response& res) {
      // Only this handler records. Requests to /big, /moved, /to-file and /hang leave seen
      // untouched.
      seen.record(req);
      res.set_content("ok", "text/plain");
    };
    peer.server.Get("/echo", echo);
    peer.server.Put("/echo", echo);
    peer.server.Post("/echo", echo);
    peer.server.Get("/big", [](const testpeer::Request&, testpeer::Response& res) {
      res.set_content(std::string(3000, 'x'), "text/plain");
    });
    peer.server.Get("/moved", [](const testpeer::Request&, testpeer::Response& res) {
      res.status = 302;
      res.set_header("Location", "/echo");
    });
    peer.server.Put("/to-file", [this](const testpeer::Request&, testpeer::Response& res) {
      // A 307 asks the client to repeat the same method and body at the new address. Following it
      // would thus mean a PUT to a local file.
      res.status = 307;
      res.set_header("Location", "file:///" + target.generic_string());
    });
    peer.server.Get("/hang", [this](const testpeer::Request&, testpeer::Response& res) {
      // The wait is far longer than any limit set in the tests, so a call that returns early was
      // ended by the client and not by an answer.
      peer.gate.wait_for(10s);
      res.set_content("late", "text/plain");
    });
  }

  Seen seen;
  testkit::TempDir tmp;
  std::filesystem::path target = tmp / "redirected";
  // Declared after seen and target so that it is destroyed before them; its handlers refer to
  // both.
  Peer peer;
  Context ctx = Context::Background();
};

TEST_F(HttpClientTest, StreamedBodyIsSentWithItsLengthNeverChunked) {
  std::string data(200 * 1024 + 7, '\0');
  // The factor 31 is odd, so the bytes run through all 256 values before repeating. This includes
  // zero bytes and line breaks, and a lost or shifted piece would show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::size_t pos = 0;
  HttpRequest req;
  req.method = "PUT";
  req.url = peer.url("/echo");
  // The first two headers contradict the stream on purpose. The client must drop them and state
  // the stream's own length, while X-Meta passes unchanged.
  req.headers = {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"X-Meta", "a b"}};
  req.body = HttpStream{.read = [&](std::span<char> buf) -> Result<std::size_t> {
                          // Hands out at most 1000 bytes however large the buffer is, so the
                          // client has to cope with short reads. After the last byte the result is
                          // 0. The lambda refers to data and pos, which must outlive the send.
                          std::size_t n = std::min<std::size_t>({buf.size(), 1000, data.size() - pos});
                          std::copy_n(data.data() + pos, n, buf.data());
                          pos += n;
                          return n;
                        },
                        .length = static_cast<std::int64_t>(data.size())};

  auto resp = HttpClient().send(ctx, req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, data);
  EXPECT_EQ(seen.value("Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(seen.has("Transfer-Encoding"));
  EXPECT_FALSE(seen.has("Expect"));
  EXPECT_EQ(seen.value("X-Meta"), "a b");
}

// Checks that the client adds no headers of its own accord, such as a default Accept or
// User-Agent. Content-Length is the exception when there is a body: {"a":1} has 7 bytes.
TEST_F(HttpClientTest, OnlyTheCallersHeadersAreAdded) {
  HttpRequest get;
  get.url = peer.url("/echo");
  ASSERT_TRUE(HttpClient().send(ctx, get));
  EXPECT_EQ(seen.method, "GET");
  for (const char* name : {"Accept", "Content-Type", "Content-Length", "User-Agent", "Authorization"}) {
    EXPECT_FALSE(seen.has(name)) << name;
  }

  HttpRequest post;
  post.method = "POST";
  post.url = peer.url("/echo");
  post.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  post.body = std::string(R"({"a":1})");
  ASSERT_TRUE(HttpClient().send(ctx, post));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.value("Content-Type"), "application/json");
  EXPECT_EQ(seen.value("Accept"), "application/json");
  EXPECT_EQ(seen.value("Content-Length"), "7");
}

// The page has 3000 bytes. A cap of 1000 cuts it and sets truncated, yet the call still succeeds.
// A cap of exactly 3000 must not be reported as a cut.
TEST_F(HttpClientTest, AnswerBeyondTheCapIsNotRead) {
  HttpRequest req;
  req.url = peer.url("/big");
  for (std::size_t cap : {1000u, 3000u}) {
    req.maxBody = cap;
    auto resp = HttpClient().send(ctx, req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), cap);
    EXPECT_EQ(resp->truncated, cap < 3000);
  }
}

TEST_F(HttpClientTest, SinkTakesTheAnswerAndItsErrorEndsTheExchange) {
  HttpRequest req;
  req.url = peer.url("/big");
  std::size_t got = 0;
  req.sink = [&](std::string_view chunk) -> Result<> {
    // The answer may come in several pieces of any size, so the sizes are added up instead of
    // expecting a single call.
    got += chunk.size();
    return {};
  };
  auto resp = HttpClient().send(ctx, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(got, 3000u);
  EXPECT_TRUE(resp->body.empty());

  // The sink's own error must come back word for word, not replaced by a general transfer error.
  req.sink = [](std::string_view) -> Result<> { return fail("disco cheio"); };
  auto failed = HttpClient().send(ctx, req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disco cheio");
}

TEST_F(HttpClientTest, CancelAndDeadlineEndAWaitingExchangePromptly) {
  struct Case {
    const char* name;
    // A function and not a finished context: a 300 ms deadline created along with the table would
    // already have run out while the first case was waiting.
    std::function<Context()> make;  // the context, made when its case starts
    bool cancel;
    const Error& want;
  } cases[] = {
      {"cancel", [] { return Context::Background().withCancel(); }, true, ErrCanceled},
      {"deadline", [] { return Context::Background().withTimeout(300ms); }, false, ErrDeadlineExceeded},
  };
  for (auto& c : cases) {
    Context runCtx = c.make();
    HttpRequest req;
    req.url = peer.url("/hang");
    auto start = std::chrono::steady_clock::now();
    // The thread joins when it goes out of scope, also when an ASSERT leaves the function early.
    // As it is declared after runCtx, the context it refers to is still alive then. In the
    // deadline case it merely sleeps.
    std::jthread trigger([&] {
      std::this_thread::sleep_for(300ms);
      if (c.cancel) runCtx.cancel();
    });
    auto resp = HttpClient().send(runCtx, req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(is(resp.error(), c.want)) << c.name << ": " << resp.error().text();
    EXPECT_GE(took, 250ms) << c.name;  // it was really in flight
    EXPECT_LT(took, 1s) << c.name;
  }
}

TEST_F(HttpClientTest, TimeLimitOfTheClient) {
  HttpRequest req;
  req.url = peer.url("/hang");
  auto start = std::chrono::steady_clock::now();
  // The limit belongs to the client here, as ctx has no deadline. It must therefore be reported as
  // a timeout of its own and not as ErrDeadlineExceeded, so callers can tell whose limit ran out.
  auto resp = HttpClient({.timeout = 300ms, .followRedirects = false}).send(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(is(resp.error(), ErrDeadlineExceeded));
  EXPECT_NE(resp.error().text().find("timed out"), std::string::npos) << resp.error().text();
}

TEST_F(HttpClientTest, UnsafeRequestsAreRefusedBeforeSending) {
  HttpRequest local;
  local.method = "PUT";
  local.url = "file:///tmp/velmarin-should-not-exist";
  local.body = std::string("x");
  EXPECT_FALSE(HttpClient().send(ctx, local));
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmarin-should-not-exist"));

  HttpRequest injected;
  injected.url = peer.url("/echo");
  // Unchecked, the line break inside the value would end the header and let the rest through as a
  // second one. The whole request is refused, which the count of 0 confirms.
  injected.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  EXPECT_FALSE(HttpClient().send(ctx, injected));
  EXPECT_EQ(seen.count, 0);
}

TEST_F(HttpClientTest, RedirectsAreFollowedWhenAskedAndOnlyToHttp) {
  HttpRequest moved;
  moved.url = peer.url("/moved");
  // By default a redirect is an ordinary answer: the call succeeds with status 302 and leaves the
  // Location to the caller.
  auto kept = HttpClient().send(ctx, moved);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), "/echo");
  EXPECT_EQ(seen.count, 0);

  const HttpClient following({.timeout = std::chrono::milliseconds(0), .followRedirects = true});
  auto followed = following.send(ctx, moved);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "ok");
  EXPECT_EQ(seen.count, 1);

  // A redirect to a local file is never taken: the body is not written there.
  HttpRequest put;
  put.method = "PUT";
  put.url = peer.url("/to-file");
  put.body = std::string("conteúdo");
  auto refused = following.send(ctx, put);
  // Both outcomes are accepted, an error or the 307 handed back. What counts is that the target
  // file does not exist afterwards.
  if (refused) {
    EXPECT_EQ(refused->status, 307);
  }
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(HttpClientTest, ErrorTextsLeaveOutQueryAndHeaders) {
  HttpRequest req;
  // The same word stands in the query and in the Authorization header, so one search covers both.
  // Host and path must stay in the text, as they tell which address failed.
  req.url = "http://127.0.0.1:1/objeto?X-Amz-Signature=segredo";
  req.headers = {{"Authorization", "Bearer segredo"}};
  auto resp = HttpClient().send(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text().find("segredo"), std::string::npos) << resp.error().text();
  EXPECT_NE(resp.error().text().find("http://127.0.0.1:1/objeto"), std::string::npos) << resp.error().text();
}

TEST_F(HttpClientTest, AFailingStreamEndsTheExchangeWithItsError) {
  HttpRequest req;
  req.method = "PUT";
  req.url = peer.url("/echo");
  // The stream promises 10 bytes and fails on its first read. The caller must see the reader's
  // error and not a complaint about the missing bytes.
  req.body = HttpStream{.read = [](std::span<char>) -> Result<std::size_t> { return fail("ler arquivo: falhou"); },
                        .length = 10};
  auto resp = HttpClient().send(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "ler arquivo: falhou");
}

}  // namespace
}  // namespace velmarin::base
