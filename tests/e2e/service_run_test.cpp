// Scheduled runs carried by the service binary: one that reaches the portal's
// storage, one stopped by SIGTERM and reported to the portal at the next start, one
// whose end meets a locked store, and runs killed with the process, repaired and
// reported to the portal at the next start.

#include <sqlite3.h>

#include "service_fixture.h"

namespace velmarin::e2e {
namespace {

class ServiceRuns : public ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    fs::create_directories(source_);
    fs::create_directories(destination_);
    testkit::writeFile(source_ / "contrato.txt", "contrato assinado\n");
    testkit::writeFile(source_ / "planilha.csv", std::string(200000, 'x'));
    saveToken();
    remoteId_ = addZipRoutine(source_, destination_);
  }

  // The portal's executions of the routine.
  [[nodiscard]] nlohmann::json execucoes() const { return sim_.execucoes(); }

  // The local runs, or the store's error: a read may meet the service's write lock.
  [[nodiscard]] auto readLocalRuns() const { return openStore().ListExecucoes("", 50); }

  [[nodiscard]] std::vector<store::Execucao> localRuns() const {
    auto runs = readLocalRuns();
    EXPECT_TRUE(runs) << runs.error().text();
    return runs ? *runs : std::vector<store::Execucao>{};
  }

  fs::path source_ = tmp_ / "dados";
  fs::path destination_ = tmp_ / "destino";
  std::string remoteId_;
};

TEST_F(ServiceRuns, ADueRoutineReachesThePortalsStorage) {
  startService();
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        const auto x = execucoes();
        return x.size() == 1 && x[0]["status"] != "em_andamento";
      },
      60s))
      << execucoes().dump() << serviceStderr();
  EXPECT_EQ(execucoes()[0]["status"], "ok");
  EXPECT_EQ(execucoes()[0]["rotina_id"], remoteId_);

  const auto arquivos = sim_.arquivos();
  ASSERT_EQ(arquivos.size(), 1u) << arquivos.dump();
  EXPECT_EQ(arquivos[0]["status"], "enviado");
  fs::path local;
  for (const auto& e : fs::recursive_directory_iterator(destination_)) {
    if (e.path().filename() == arquivos[0]["nome"].get<std::string>()) local = e.path();
  }
  ASSERT_FALSE(local.empty()) << "no local archive named " << arquivos[0]["nome"];
  const std::string stored = testkit::readFile(arquivos[0]["objeto"].get<std::string>());
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored, testkit::readFile(local));

  signalService(SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
  const auto runs = localRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "ok");
  EXPECT_EQ(runs[0].Origem, "agendada");
}

TEST_F(ServiceRuns, SigtermDuringAnUploadStopsAtOnceAndThePortalLearnsAtTheNextStart) {
  // The upload hangs, so the run is still going when the stop comes.
  sim_.injectDelay("PUT", "/r2/", 60s, 1);
  startService();
  ASSERT_TRUE(testkit::waitFor([&] { return received("PUT", "/r2/") == 1; }, 60s)) << serviceStderr();
  EXPECT_EQ(backupState(), "running");

  signalService(SIGTERM);
  EXPECT_EQ(waitExit(10s), 0) << serviceStderr();

  const auto runs = localRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "cancelada");
  EXPECT_EQ(runs[0].Erro, "cancelada pelo usuário");
  {
    store::DB db = openStore();
    EXPECT_EQ(db.BackupState().value_or(""), "idle");
    // The stop did not wait for the portal: the conclusion is left for the next start.
    auto pendentes = db.RemotosPendentes();
    ASSERT_TRUE(pendentes);
    EXPECT_EQ(pendentes->size(), 1u);
  }
  EXPECT_EQ(execucoes()[0]["status"], "em_andamento");
  EXPECT_TRUE(serviceLog().ends_with(" serviço parado\n")) << serviceLog();

  startService();
  ASSERT_TRUE(testkit::waitFor([&] { return execucoes()[0]["status"] == "falhou"; }, 30s))
      << execucoes().dump() << serviceStderr();
  EXPECT_EQ(execucoes()[0]["mensagem"], "cancelada pelo usuário");
  // The run cancelled today is not started again.
  EXPECT_EQ(execucoes().size(), 1u);
  signalService(SIGTERM);
  EXPECT_EQ(waitExit(10s), 0) << serviceStderr();
  store::DB db = openStore();
  auto log = db.Execucao(runs[0].ID);
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->second.empty());
  EXPECT_EQ(log->second.back().Texto, "Painel avisado depois: falhou");
}

TEST_F(ServiceRuns, TheEndOfARunWaitsOutALockedStore) {
  // The portal holds the conclusion until the test has locked the store, so the run's last
  // writes meet the lock.
  sim_.injectDelay("POST", "/concluir", 60s, 1);
  startService();
  ASSERT_TRUE(testkit::waitFor([&] { return received("POST", "/concluir") == 1; }, 60s)) << serviceStderr();

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 10000);  // the service may be writing a log line right now
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sim_.releaseDelays();

  // Held until a write that ends the run has failed on it: well past the store's 5-second
  // busy wait, which the delivery's own last write and then the day mark each wait out.
  const bool failed = testkit::waitFor(
      [&] { return serviceLog().find("gravação de marca do dia falhou: database is locked") != std::string::npos; },
      60s);
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  ASSERT_TRUE(failed) << serviceLog();

  // The run's outcome lands once the lock is gone; until then the service's retried writes
  // may hold the store when it is read.
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        const auto runs = readLocalRuns();
        return runs && runs->size() == 1 && (*runs)[0].Status == "ok";
      },
      30s))
      << serviceLog();
  ASSERT_TRUE(testkit::waitFor([&] { return backupState() == "idle"; }, 30s)) << serviceLog();
  store::DB db = openStore();
  EXPECT_EQ(db.AgendaStatus("docs", base::dayLocal(std::chrono::system_clock::now())).value_or(""), "ok");
  const std::string log = serviceLog();
  const std::size_t atraso = log.find("gravação de marca do dia concluída na tentativa ");
  EXPECT_NE(atraso, std::string::npos) << log;
  EXPECT_LT(log.find("gravação de marca do dia falhou"), atraso) << log;

  signalService(SIGTERM);
  EXPECT_EQ(waitExit(10s), 0) << serviceStderr();
}

TEST_F(ServiceRuns, AKilledRunIsRepairedAndReportedAtTheNextStart) {
  sim_.injectDelay("PUT", "/r2/", 60s, 1);
  startService();
  ASSERT_TRUE(testkit::waitFor([&] { return received("PUT", "/r2/") == 1; }, 60s)) << serviceStderr();
  signalService(SIGKILL);
  EXPECT_EQ(waitExit(5s), 128 + SIGKILL);
  {
    store::DB db = openStore();
    EXPECT_EQ(db.BackupState().value_or(""), "running");
    // Kept off the next start's schedule, so that the repaired state stays in sight.
    auto rotinas = db.ListConfig();
    ASSERT_TRUE(rotinas && rotinas->size() == 1);
    (*rotinas)[0].Ativo = false;
    ASSERT_TRUE(db.SaveConfig(*rotinas));
  }
  const std::string execucaoId = execucoes()[0]["id"];

  startService();
  ASSERT_TRUE(waitUntilServing()) << serviceStderr();
  const auto j = nlohmann::json::parse(status().body);
  EXPECT_EQ(j["backup"], "error");
  EXPECT_EQ(j["backupMessage"], "backup interrompido");
  const auto runs = localRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "falhou");
  EXPECT_EQ(runs[0].Erro, "execução interrompida (serviço ou PC desligado)");

  ASSERT_TRUE(testkit::waitFor([&] { return execucoes()[0]["status"] == "falhou"; }, 20s)) << execucoes().dump();
  EXPECT_EQ(execucoes()[0]["id"], execucaoId);
  EXPECT_EQ(execucoes()[0]["mensagem"], "execução interrompida (serviço ou PC desligado)");
  signalService(SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
}

TEST_F(ServiceRuns, AKillAfterTheConfirmationStillConcludesTheRunOk) {
  // The conclusion hangs, so the process dies with its file confirmed and nothing concluded.
  sim_.injectDelay("POST", "/concluir", 60s, 1);
  startService();
  ASSERT_TRUE(testkit::waitFor([&] { return received("POST", "/concluir") == 1; }, 60s)) << serviceStderr();
  signalService(SIGKILL);
  EXPECT_EQ(waitExit(5s), 128 + SIGKILL);
  ASSERT_EQ(sim_.arquivos().size(), 1u);
  EXPECT_EQ(sim_.arquivos()[0]["status"], "enviado");
  {
    store::DB db = openStore();
    auto rotinas = db.ListConfig();
    ASSERT_TRUE(rotinas && rotinas->size() == 1);
    (*rotinas)[0].Ativo = false;  // no second run at the next start
    ASSERT_TRUE(db.SaveConfig(*rotinas));
  }

  startService();
  ASSERT_TRUE(waitUntilServing()) << serviceStderr();
  ASSERT_TRUE(testkit::waitFor([&] { return execucoes()[0]["status"] != "em_andamento"; }, 20s)) << execucoes().dump();
  EXPECT_EQ(execucoes()[0]["status"], "ok");
  EXPECT_EQ(received("POST", "/arquivos/falha"), 0u);
  EXPECT_EQ(sim_.arquivos()[0]["status"], "enviado");
  const auto runs = localRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "ok");
  signalService(SIGTERM);
  EXPECT_EQ(waitExit(10s), 0);
}

}  // namespace
}  // namespace velmarin::e2e
