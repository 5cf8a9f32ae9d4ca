#pragma once

// The built executable run as the service (`service` in console mode) in a
// sandbox of its own: ProgramData, TMPDIR and the lock folder in a temporary
// folder, the status API on a free loopback port, the portal on an in-process
// simulator. The test prepares the data folder with the product's own code
// (token vault, store) before starting the service, and reads it afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "http/server.h"
#include "portal-sim/simulator.h"
#include "secret/vault.h"
#include "store/db.h"
#include "testkit/testkit.h"

extern char** environ;

namespace velmarin::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kToken = "tok-e2e-0123456789";

class ServiceSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programData_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "lock");
    statusPort_ = freePort();
    portalsim::Empresa empresa;
    empresa.token = kToken;
    empresa.nome = "Demo Ltda";
    empresa.cnpj = "12345678000195";
    empresa.aceita = true;
    sim_.addEmpresa(empresa);
    ASSERT_TRUE(sim_.start());
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    sim_.stop();
  }

  // A port nobody listens on right now.
  static int freePort() {
    auto l = http::Listener::Listen(0);
    return l ? l->port() : 0;
  }

  // The data folder as the service sees it, for the product's own code in this process.
  [[nodiscard]] testkit::ScopedEnv asService() const {
    return testkit::ScopedEnv("ProgramData", programData_.string());
  }

  [[nodiscard]] fs::path dataDir() const { return programData_ / "VelmarinBackup"; }
  [[nodiscard]] fs::path dbPath() const { return dataDir() / "velmarin_backup.db"; }

  void saveToken() {
    const auto env = asService();
    ASSERT_TRUE(secret::Save(kToken));
  }

  [[nodiscard]] store::DB openStore() const {
    const auto env = asService();
    auto db = store::Open(dbPath());
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : store::DB();
  }

  // A file routine due since midnight, known to the portal, packing `folder`; returns the portal id.
  std::string addZipRoutine(const fs::path& folder, const fs::path& destination, const std::string& chave = "docs") {
    portalsim::Rotina r;
    r.chave = chave;
    r.tipo = "zip_arquivos";
    r.nome = "Documentos";
    r.horario = "00:00";
    const std::string remoteId = sim_.addRotina(kToken, r);
    store::DB db = openStore();
    EXPECT_TRUE(db.SetPasta(destination.string()));
    const std::string detalhe =
        nlohmann::json{{"itens", nlohmann::json::array({{{"tipo", "pasta"}, {"caminho", folder.string()}}})}}.dump();
    EXPECT_TRUE(db.SaveConfig({store::ConfigLocal{.Chave = chave,
                                                  .Tipo = "zip_arquivos",
                                                  .Nome = "Documentos",
                                                  .Horario = "00:00",
                                                  .QuantidadeArquivos = 7,
                                                  .RetencaoDias = 30,
                                                  .Ativo = true,
                                                  .ConfigJSON = detalhe}}));
    EXPECT_TRUE(db.ReplaceRotinas({store::RotinaLocal{.Chave = chave,
                                                      .Tipo = "zip_arquivos",
                                                      .RemoteID = remoteId,
                                                      .Nome = "Documentos",
                                                      .Horario = "00:00",
                                                      .QuantidadeArquivos = 7,
                                                      .RetencaoDias = 30,
                                                      .Ativo = true}}));
    return remoteId;
  }

  void startService() {
    std::vector<std::string> env;
    const std::map<std::string, std::string> own = {
        {"ProgramData", programData_.string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"VELMARIN_LOCK_DIR", (root_ / "lock").string()},
        {"VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(statusPort_)},
        {"VELMARIN_PORTAL_URL", sim_.portalURL()},
    };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!own.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : own) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMARIN_BACKUP_EXE;
    std::string word = "service";
    char* argv[] = {program.data(), word.data(), nullptr};
    const std::string errPath = (root_ / "stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::freopen(errPath.c_str(), "a", stderr);
      ::execve(VELMARIN_BACKUP_EXE, argv, envp.data());
      std::_Exit(127);
    }
  }

  // Waits for the service process to end; its exit status, or nothing after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void signalService(int signal) const { ::kill(pid_, signal); }

  // GET /api/status once the service answers.
  testhttp::Answer status() const { return testhttp::request(statusPort_, "GET", "/api/status"); }

  bool waitUntilServing(std::chrono::milliseconds limit = 20s) const {
    return testkit::waitFor([&] { return status().status != 0; }, limit);
  }

  // The backup state as the running service reports it.
  [[nodiscard]] std::string backupState() const {
    const testhttp::Answer a = status();
    if (a.status == 0) return {};
    return nlohmann::json::parse(a.body, nullptr, false).value("backup", "");
  }

  [[nodiscard]] std::string serviceLog() const {
    std::ifstream in(dataDir() / "service.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  [[nodiscard]] std::string serviceStderr() const { return testkit::readFile(root_ / "stderr"); }

  // Requests the simulator received whose path contains `part`.
  [[nodiscard]] std::size_t received(std::string_view method, std::string_view part) const {
    std::size_t n = 0;
    for (const auto& r : sim_.recebidos()) n += r.method == method && r.path.find(part) != std::string::npos;
    return n;
  }

  testkit::TempDir tmp_;
  fs::path root_ = tmp_.path();
  // Characters the status API must escape, in the paths it reports.
  fs::path programData_ = root_ / "Program\\Data <v&m>";
  portalsim::Simulator sim_{{.storageDir = tmp_ / "storage"}};
  int statusPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmarin::e2e
