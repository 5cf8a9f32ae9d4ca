// The service main in this process: its status reports and stop sequence, the
// start-up failures with their service.log lines, the repair of an interrupted
// run, and the rights on the data folder.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>

#include "http/server.h"
#include "platform/protect.h"
#include "platform/system.h"
#include "store/db.h"
#include "testkit/testkit.h"
#include "winsvc/service.h"

namespace velmarin::winsvc {
namespace {

using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
namespace fs = std::filesystem;

const ServiceStatus kStartPending{ServiceState::StartPending, 0};
const ServiceStatus kRunning{ServiceState::Running, platform::kAcceptStopShutdown};

// Reports from `desde` on are STOP_PENDING, at least one, with check points 1, 2, 3, ...
// and a wait hint; how many depends on how long the threads took to end.
::testing::AssertionResult paradaReportada(const std::vector<ServiceStatus>& reports, std::size_t desde) {
  if (reports.size() <= desde) return ::testing::AssertionFailure() << "no STOP_PENDING report";
  for (std::size_t i = desde; i < reports.size(); ++i) {
    const ServiceStatus want{ServiceState::StopPending, 0, static_cast<std::uint32_t>(i - desde + 1), 10'000};
    if (reports[i] != want) {
      return ::testing::AssertionFailure()
             << "report " << i << ": check point " << reports[i].checkPoint << ", wait hint " << reports[i].waitHintMs;
    }
  }
  return ::testing::AssertionSuccess();
}

// `text` matched as it is inside a regular expression: a Windows path's backslashes and dots
// are no pattern.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The service main on a thread of its own, in a private data folder and on a free port.
class ServiceMain : public ::testing::Test {
 protected:
  void start() {
    main_ = std::async(std::launch::async, [this] {
      return Execute({}, requests_, [this](const ServiceStatus& s) {
        std::lock_guard lock(mu_);
        reports_.push_back(s);
      });
    });
  }
  [[nodiscard]] std::vector<ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Generous bounds: a busy machine may take long to start the service, never forever.
  bool waitReports(std::size_t n) {
    return testkit::waitFor([&] { return reports().size() >= n; }, 60s);
  }
  Saida finish() {
    EXPECT_EQ(main_.wait_for(60s), std::future_status::ready);
    return main_.get();
  }
  // A test that failed half-way still stops the service main, instead of waiting on it forever.
  void TearDown() override {
    if (!main_.valid()) return;
    requests_.send(ServiceControl::Stop);
    main_.wait();
  }
  [[nodiscard]] fs::path dataDir() const { return dir_ / "VelmarinBackup"; }
  [[nodiscard]] std::string log() const { return testkit::readFile(dataDir() / "service.log"); }

  static int freePort() {
    auto l = http::Listener::Listen(0);
    return l ? l->port() : 0;
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv programData_{"ProgramData", dir_.path().string()};
  testkit::ScopedEnv locks_{"VELMARIN_LOCK_DIR", (dir_ / "locks").string()};
  int port_ = freePort();
  testkit::ScopedEnv addr_{"VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(port_)};
  testkit::ScopedEnv portal_{"VELMARIN_PORTAL_URL", "http://127.0.0.1:1/api/v1/integrations/backup"};
  platform::ControlQueue requests_;
  std::mutex mu_;
  std::vector<ServiceStatus> reports_;
  std::future<Saida> main_;
};

TEST_F(ServiceMain, ReportsItsStatesAndStopsOnRequest) {
  start();
  ASSERT_TRUE(waitReports(2));
  requests_.send(ServiceControl::Interrogate);
  requests_.send(ServiceControl::Other);
  ASSERT_TRUE(waitReports(3));
  requests_.send(ServiceControl::Stop);
  EXPECT_EQ(finish(), (Saida{false, 0}));
  const std::vector<ServiceStatus> got = reports();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning}));
  EXPECT_TRUE(paradaReportada(got, 3));

  const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  const std::regex lines(
      stamp + "serviço em execução \\(Versão [^\n]+\\), API em http://127\\.0\\.0\\.1:" + std::to_string(port_) +
      ", banco em " + literal((dataDir() / "velmarin_backup.db").string()) + "\n" + stamp + "serviço parado\n");
  EXPECT_TRUE(std::regex_match(log(), lines)) << log();
}

TEST_F(ServiceMain, ShutdownStopsLikeStop) {
  start();
  ASSERT_TRUE(waitReports(2));
  requests_.send(ServiceControl::Shutdown);
  EXPECT_EQ(finish(), (Saida{false, 0}));
  EXPECT_TRUE(paradaReportada(reports(), 2));
}

TEST(PararReportando, OCheckPointSobeAteOsThreadsTerminarem) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceStatus> reports;
  bool parou = false;
  pararReportando(
      [&] {
        // The threads take as long as three reports: the stop never ends before them.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return reports.size() >= 3; });
        parou = true;
      },
      [&](const ServiceStatus& s) {
        {
          std::lock_guard lock(mu);
          EXPECT_FALSE(parou) << "reported after the stop ended";
          reports.push_back(s);
        }
        cv.notify_all();
      },
      1ms);
  std::lock_guard lock(mu);
  EXPECT_TRUE(parou);
  EXPECT_TRUE(paradaReportada(reports, 0));
}

TEST_F(ServiceMain, UmTokenIlegivelViraUmaLinhaNoServiceLog) {
  ASSERT_TRUE(platform::ProtectMachine({}));  // the machine key exists; the token file is damaged
  const std::string danificado = "VMK1" + std::string(60, 'x');
  std::string motivo = "dados protegidos por outra máquina ou danificados";
  if (platform::kWindows) {
    // The system's own message for a blob it cannot open, in the system's language.
    const auto aberto = platform::UnprotectMachine(
        std::span(reinterpret_cast<const std::uint8_t*>(danificado.data()), danificado.size()));
    ASSERT_FALSE(aberto);
    motivo = aberto.error().text();
  }
  fs::create_directories(dataDir());
  testkit::writeFile(dataDir() / "token.dpapi", danificado);
  start();
  ASSERT_TRUE(waitReports(2));
  // The heartbeat beats at once and cannot read the token.
  const std::string linha = "heartbeat: ler token: " + motivo + "\n";
  EXPECT_TRUE(testkit::waitFor([&] { return log().find(linha) != std::string::npos; }, 10s)) << log();
  requests_.send(ServiceControl::Stop);
  EXPECT_EQ(finish(), (Saida{false, 0}));
  // "serviço parado" is the last line: nothing of the loops comes after it.
  EXPECT_TRUE(log().ends_with(" serviço parado\n")) << log();
}

TEST_F(ServiceMain, StartUpFailuresEndWithExitCodeOneAndOneLine) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;  // the start of the one log line
  };
  auto portTaken = std::make_shared<std::optional<http::Listener>>();
  const Case cases[] = {
      {"database file cannot be opened", [this] { fs::create_directories(dataDir() / "velmarin_backup.db"); },
       "abrir banco: "},
      {"status port taken",
       [this, portTaken] {
         auto l = http::Listener::Listen(port_);
         ASSERT_TRUE(l);
         *portTaken = std::move(*l);
       },
       "escuta 127.0.0.1:" + std::to_string(port_) + ": bind: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    reports_.clear();
    c.arrange();
    start();
    EXPECT_EQ(finish(), (Saida{false, 1}));
    EXPECT_EQ(reports(), std::vector<ServiceStatus>{kStartPending});
    const std::string text = log();
    EXPECT_TRUE(text.substr(20).starts_with(c.line)) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(ServiceMainDataFolder, AnUnusableDataFolderEndsWithExitCodeOne) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "arquivo", "");
  testkit::ScopedEnv programData("ProgramData", (dir / "arquivo").string());
  platform::ControlQueue requests;
  std::vector<ServiceStatus> reports;
  EXPECT_EQ(Execute({}, requests, [&](const ServiceStatus& s) { reports.push_back(s); }), (Saida{false, 1}));
  EXPECT_EQ(reports, std::vector<ServiceStatus>{kStartPending});
}

TEST_F(ServiceMain, RepairsOnlyARunLeftRunning) {
  struct Case {
    std::string state, message;
    std::string wantState, wantMessage, wantRun, wantErro;
  };
  const Case cases[] = {
      {"running", "Documentos\nCompactando", "error", "backup interrompido", "falhou",
       "execução interrompida (serviço ou PC desligado)"},
      {"error", "portal fora do ar", "error", "portal fora do ar", "em_andamento", ""},
      {"idle", "", "idle", "", "em_andamento", ""},
  };
  const std::string reparo =
      " reparo na partida: backup interrompido; execuções em andamento encerradas (falhou, ou ok se o arquivo já "
      "estava confirmado)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fs::remove_all(dataDir());
    {
      auto db = store::Open(*store::DefaultPath());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->IniciarExecucao({.ID = "run-1", .Chave = "docs", .Nome = "Documentos", .Origem = "agendada"}));
      ASSERT_TRUE(db->SetBackupState(c.state, c.message));
    }
    const std::size_t antes = reports().size();
    start();
    ASSERT_TRUE(waitReports(antes + 2));
    requests_.send(ServiceControl::Stop);
    EXPECT_EQ(finish(), (Saida{false, 0}));
    auto db = store::Open(*store::DefaultPath());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->backupState().value_or(std::pair<std::string, std::string>{}),
              std::make_pair(c.wantState, c.wantMessage));
    auto run = db->Execucao("run-1");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->first.Status, c.wantRun);
    EXPECT_EQ(run->first.Erro, c.wantErro);
    // What was repaired is written down; nothing when there was nothing to repair.
    EXPECT_EQ(log().find(reparo) != std::string::npos, c.state == "running") << log();
  }
}

TEST(LiberarUsuarios, AFailureIsLoggedWithTheToolsOutput) {
  if (testkit::underWine()) GTEST_SKIP() << "Wine's icacls.exe exits 0 without changing any access list";
  testkit::TempDir dir;
  testkit::ScopedEnv programData("ProgramData", dir.path().string());
  liberarUsuarios(dir / "nao-existe");
  const std::string log = testkit::readFile(dir / "VelmarinBackup" / "service.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d permissão da pasta de dados: "
                                               "exit status \\d+ [^\n]*nao-existe[^\n]*\n")))
      << log;
}

}  // namespace
}  // namespace velmarin::winsvc
