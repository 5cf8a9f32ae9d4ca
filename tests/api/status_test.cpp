// The status API served over loopback from a real store: the record's members,
// their order and escaping, 503 when the store fails, the review route, the
// methods refused, and the end of serving with the service's context.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "http/raw_client.h"
#include "platform/executable.h"
#include "platform/system.h"
#include "store/db.h"
#include "testkit/testkit.h"
#include "versao/versao.h"

namespace velmarin::api {
namespace {

using namespace std::chrono_literals;

// JSON string text as the API writes it: backslash and quote escaped, <, > and & as \u escapes.
std::string jsonText(std::string_view s) {
  // Covers the characters these tests use. Other control characters, such as a tab, would pass
  // through unescaped, so texts given to it must not contain them.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// The members this executable adds after the store's.
std::string ownMembers() {
  // Starts with a comma and ends with the closing brace and a newline, so it can be appended
  // directly to the store's members. build is a number and goes without quotes.
  return ",\"versao\":" + jsonText(versao::Versao) + ",\"build\":" + std::to_string(versao::NumeroBuild()) +
         ",\"buildData\":" + jsonText(versao::BuildData) + ",\"exe\":" + jsonText(*platform::ExecutablePath()) + "}\n";
}

// Gives each test its own folder, store, port and serving thread. The tests talk to the server
// over HTTP and reach behind it through db_, ctx_ and revisoes_.
class StatusAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name with every character the writer must escape that the system allows in
    // a name (Windows takes neither a backslash nor angle brackets in one).
    const std::string pasta = platform::kWindows ? "dados & cia" : "dados\\<v&m>";
    std::filesystem::create_directories(dir_ / pasta);
    path_ = dir_ / pasta / "velmarin_backup.db";
    auto db = store::Open(path_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    // Listen takes its address from VELMARIN_STATUS_ADDR, which the addr_ member has already set
    // by the time SetUp runs.
    auto listener = Listen();
    ASSERT_TRUE(listener) << listener.error().text();
    port_ = listener->port();
    // The port is read before this move. The thread uses ctx_, db_ and revisoes_ through this, so
    // it must have ended before the fixture is destroyed; TearDown sees to that.
    served_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return Serve(ctx_, std::move(l), db_, [this] { ++revisoes_; });
    });
  }
  void TearDown() override {
    // The cancel must come first, since get() waits for Serve to return. served_ is invalid when
    // SetUp stopped early or when the test has already taken the result.
    ctx_.cancel();
    if (served_.valid()) {
      EXPECT_TRUE(served_.get().has_value());
    }
  }

  // Members are destroyed in reverse order, so the store goes before the folder that holds its
  // file.
  testkit::TempDir dir_;
  testkit::ScopedEnv addr_{"VELMARIN_STATUS_ADDR", "127.0.0.1:0"};
  std::filesystem::path path_;
  store::DB db_;
  base::Context ctx_ = base::Context::Background().withCancel();
  int port_ = 0;
  // Atomic because the server's side increments it while the test's thread reads it.
  std::atomic<int> revisoes_{0};  // review requests passed on to the schedule loop
  std::future<base::Result<>> served_;
};

TEST_F(StatusAPI, HealthyIdleServiceGivesTheRecordInOrder) {
  const testhttp::Answer a = testhttp::request(port_, "GET", "/api/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  // Compares the whole text, so member order, escaping and the final newline all count. An idle
  // service has no backupMessage member at all.
  EXPECT_EQ(a.body, "{\"status\":\"conectado\",\"path\":" + jsonText(path_.string()) +
                        ",\"schemaVersion\":9,\"backup\":\"idle\"" + ownMembers());
}

TEST_F(StatusAPI, RunningBackupCarriesItsMessage) {
  ASSERT_TRUE(db_.SetBackupState("running", "Fiscal <A&B>\nCompactando"));
  const testhttp::Answer a = testhttp::request(port_, "GET", "/api/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"conectado\",\"path\":" + jsonText(path_.string()) +
                        ",\"schemaVersion\":9,\"backup\":\"running\",\"backupMessage\":" +
                        jsonText("Fiscal <A&B>\nCompactando") + ownMembers());
  // Whatever the escapes, a JSON reader gets the texts back.
  const auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["backupMessage"], "Fiscal <A&B>\nCompactando");
  EXPECT_EQ(j["path"], path_.string());
}

TEST_F(StatusAPI, AFailingStoreGives503WithTheError) {
  // Closing the store under the running server makes its reads fail.
  db_.Close();
  const testhttp::Answer a = testhttp::request(port_, "GET", "/api/status");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  // ordered_json keeps the members as they were written; plain nlohmann::json would sort them by
  // name and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "path", "schemaVersion", "backup", "error", "versao", "build",
                                            "buildData", "exe"}));
  EXPECT_EQ(j["status"], "erro");
  // The store's members are still present when it fails, with 0 and an empty text in place of what
  // could not be read.
  EXPECT_EQ(j["schemaVersion"], 0);
  EXPECT_EQ(j["backup"], "");
  EXPECT_FALSE(j["error"].get<std::string>().empty());
}

TEST_F(StatusAPI, EachReviewRequestIsAnsweredAtOnceAndPassedOn) {
  for (int i = 0; i < 3; ++i) {
    // The body is not JSON and is accepted all the same: the request itself is the whole message.
    const testhttp::Answer a = testhttp::request(port_, "POST", "/api/revisar", "", "qualquer coisa");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.body, R"({"ok":true})");
  }
  // Read right after the last answer, so the callback has to run before the server finishes
  // answering.
  EXPECT_EQ(revisoes_, 3);
}

TEST_F(StatusAPI, OtherMethodsAndPathsAreRefused) {
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/revisar", 405},
      {"POST", "/api/status", 405},
      {"DELETE", "/api/status", 405},
      {"GET", "/api/outra", 404},
      {"GET", "/", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testhttp::request(port_, c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
  // A refused GET on the review route must not trigger a review.
  EXPECT_EQ(revisoes_, 0);
}

TEST_F(StatusAPI, ServingEndsWithTheContext) {
  ctx_.cancel();
  // Bounded, so a Serve that ignores the cancel fails the test here where get() would hang. Taking
  // the result below leaves nothing for TearDown to wait on.
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get().has_value());
  // The port is closed by now: the client cannot connect and returns an empty answer with status
  // 0.
  EXPECT_EQ(testhttp::request(port_, "GET", "/api/status").status, 0);
}

TEST(StatusListen, RefusesAnAddressOffTheLoopback) {
  // In turn: every interface, an address of another network, no port, a port that is not a number,
  // one above 65535, and the IPv6 loopback, which is refused as well.
  const std::string cases[] = {"0.0.0.0:8765", "192.0.2.1:8765",  "127.0.0.1",
                               "127.0.0.1:x",  "127.0.0.1:70000", "[::1]:8765"};
  for (const std::string& addr : cases) {
    testkit::ScopedEnv env("VELMARIN_STATUS_ADDR", addr);
    EXPECT_FALSE(Listen().has_value()) << addr;
  }
}

}  // namespace
}  // namespace velmarin::api
