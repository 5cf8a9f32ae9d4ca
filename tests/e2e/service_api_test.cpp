// The service binary's start-up, its status API as other processes meet it, and
// its stop: service.log lines, the status record, the refusals, the review
// requests, a locked database and a taken port.

#include <sqlite3.h>

#include <regex>

#include "service_fixture.h"

namespace velmarin::e2e {
namespace {

std::string jsonString(const std::string& s) { return nlohmann::json(s).dump(); }

TEST_F(ServiceSandbox, StartsServesAndStopsOnSigterm) {
  startService();
  ASSERT_TRUE(waitUntilServing()) << serviceStderr();

  const testhttp::Answer a = status();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  const auto j = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "path", "schemaVersion", "backup", "versao", "build", "buildData",
                                            "exe"}));
  EXPECT_EQ(j["status"], "conectado");
  EXPECT_EQ(j["path"], dbPath().string());
  EXPECT_EQ(j["schemaVersion"], 9);
  EXPECT_EQ(j["backup"], "idle");
  EXPECT_EQ(j["versao"], VELMARIN_TEST_VERSAO);
  EXPECT_EQ(j["build"], std::stoll(VELMARIN_TEST_BUILD));
  EXPECT_EQ(j["buildData"], VELMARIN_TEST_BUILD_DATA);
  EXPECT_EQ(j["exe"], fs::canonical(VELMARIN_BACKUP_EXE).string());
  // The path's backslash doubled and its <, > and & escaped; one final line feed.
  std::string path = jsonString(dbPath().string());
  path = std::regex_replace(path, std::regex("<"), "\\u003c");
  path = std::regex_replace(path, std::regex(">"), "\\u003e");
  path = std::regex_replace(path, std::regex("&"), "\\u0026");
  EXPECT_NE(a.body.find("\"path\":" + path + ","), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find_first_of("<>&"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find('\n'), a.body.size() - 1);

  const std::string port = std::to_string(statusPort_);
  EXPECT_EQ(testhttp::request(statusPort_, "GET", "/api/revisar").status, 405);
  EXPECT_EQ(testhttp::request(statusPort_, "POST", "/api/status").status, 405);
  EXPECT_EQ(
      testhttp::roundTrip(statusPort_, "GET /api/status HTTP/1.1\r\nHost: rebind.example:" + port + "\r\n\r\n").status,
      403);
  EXPECT_EQ(testhttp::roundTrip(statusPort_, "GET /api/status HTTP/1.1\r\nHost: localhost:" + port +
                                                 "\r\nOrigin: http://rebind.example\r\n\r\n")
                .status,
            403);

  const auto began = std::chrono::steady_clock::now();
  signalService(SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);

  const std::string log = serviceLog();
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  const std::regex started(stamp + "serviço em execução \\(Versão [^\n]+\\), API em http://127\\.0\\.0\\.1:" + port +
                           ", banco em [^\n]+velmarin_backup\\.db\n");
  EXPECT_TRUE(std::regex_search(log, started)) << log;
  EXPECT_NE(log.find(dbPath().string() + "\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + "serviço parado\n$"))) << log;
  EXPECT_EQ(log.find("permissão da pasta de dados"), std::string::npos) << log;
  EXPECT_EQ(serviceStderr(), "");
}

TEST_F(ServiceSandbox, DatabaseLockedBeyondTheBusyWaitGives503) {
  startService();
  ASSERT_TRUE(waitUntilServing()) << serviceStderr();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &raw), SQLITE_OK);
  // The service's own start-up writes (schedule pass, heartbeat) may hold the file for a moment.
  sqlite3_busy_timeout(raw, 5000);
  const int begun = sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (begun != SQLITE_OK) sqlite3_close(raw);
  ASSERT_EQ(begun, SQLITE_OK);
  const testhttp::Answer a = status();
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  EXPECT_EQ(a.status, 503);
  const auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["status"], "erro");
  EXPECT_EQ(j["schemaVersion"], 0);
  EXPECT_NE(j.value("error", "").find("locked"), std::string::npos) << a.body;
  // Once the lock is gone the service answers normally again.
  EXPECT_EQ(status().status, 200);
}

// Review requests that arrive while a pass is busy add up to one later pass. Every
// pass first tries the deferred portal notice, so the portal sees one conclusion
// request per pass: the first one is held for three seconds to keep the pass busy.
TEST_F(ServiceSandbox, ThreeReviewRequestsDuringAPassGiveOneMorePass) {
  saveToken();
  {
    store::DB db = openStore();
    ASSERT_TRUE(db.IniciarExecucao({.ID = "run-1", .Chave = "docs", .Nome = "Documentos", .Origem = "agendada"}));
    ASSERT_TRUE(db.FinalizarExecucao("run-1", "falhou", "portal fora do ar"));
    ASSERT_TRUE(db.GuardarRemoto("run-1", "exec-404", ""));
  }
  sim_.injectDelay("POST", "/concluir", 3s, 1);
  sim_.injectStatus("POST", "/concluir", 503, R"({"erro":"indisponivel"})", 10);
  startService();
  ASSERT_TRUE(waitUntilServing()) << serviceStderr();
  ASSERT_TRUE(testkit::waitFor([&] { return received("POST", "/concluir") == 1; }, 10s));

  for (int i = 0; i < 3; ++i) {
    const testhttp::Answer a = testhttp::request(statusPort_, "POST", "/api/revisar");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"ok":true})");
  }
  EXPECT_TRUE(testkit::waitFor([&] { return received("POST", "/concluir") == 2; }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(received("POST", "/concluir"), 2u);
}

TEST_F(ServiceSandbox, ATakenPortStopsTheServiceWithOneLine) {
  auto taken = http::Listener::Listen(statusPort_);
  ASSERT_TRUE(taken);
  startService();
  EXPECT_EQ(waitExit(10s), 1);
  const std::string log = serviceLog();
  const std::regex once("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d escuta 127\\.0\\.0\\.1:" +
                        std::to_string(statusPort_) + ": [^\n]+\n$");
  EXPECT_TRUE(std::regex_match(log, once)) << log;
  EXPECT_EQ(serviceStderr(), "o serviço terminou com o código de saída 1\n");
}

}  // namespace
}  // namespace velmarin::e2e
