// The built executable in desktop mode on a machine without a graphical session: the
// panel's address on standard output, the whole onboarding with curl, the service asked
// for a review, and the process staying until it is told to end.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "fixture.h"
#include "http/json.h"
#include "http/server.h"
#include "platform/process.h"
#include "updater/verify.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable and not a new one of ours.
extern char** environ;

namespace velmarin::paneltest {
namespace {

using namespace std::chrono_literals;

// A ceiling for each wait, not a pause: a wait ends as soon as its condition holds, so a generous
// value only delays failures.
constexpr auto kLimite = 60s;

// The service's status API as far as the desktop uses it: counts the review requests.
class StatusFalso {
 public:
  // Port 0 lets the system choose a free port. It is read before the server starts, so `porta` is
  // final once the constructor returns and can go into the desktop's environment.
  StatusFalso() {
    http::Router mux;
    mux.handle("POST", "/api/revisar", [this](const http::Request&, http::Response& res) {
      ++revisoes;
      http::WriteJSON(res, 200, nlohmann::json{{"ok", true}});
    });
    auto l = http::Listener::Listen(0);
    EXPECT_TRUE(l);
    porta = l->port();
    server_ = std::make_unique<http::Server>(std::move(mux));
    // The lambda is mutable because Serve takes the listener by move. Serve keeps this thread busy
    // until Shutdown is called.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { EXPECT_TRUE(server_->Serve(std::move(l))); });
  }
  ~StatusFalso() {
    // Shutdown comes first, since it makes Serve return; only then can join finish. Destroying a
    // thread that is still joinable would terminate the whole test program.
    server_->Shutdown(2s);
    thread_.join();
  }
  // The route's handler holds `this`, so the object must stay where it was built.
  StatusFalso(const StatusFalso&) = delete;
  StatusFalso& operator=(const StatusFalso&) = delete;

  // Raised on the server's side and read by the test's thread, hence atomic.
  std::atomic<int> revisoes = 0;
  int porta = 0;

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Runs the executable as a child process and sees it only from outside: its output files, its HTTP
// panel, the requests it makes and its exit status. `pid_` ties the methods together: iniciar sets
// it, esperarFim clears it once the child is reaped, and TearDown kills whatever is left.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "pd");
    fs::create_directories(root_ / "tmp");
    // The logon session's own folder: the instance lock and the icon files live there.
    fs::create_directories(root_ / "run");
    // The XDG rules ask for a runtime folder that only its owner can reach, so the default
    // permissions would not do.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(sim_.start());
    // `aceita` is left at its default here; this is the company whose token leads to the
    // acceptance screen before the configuration.
    portalsim::Empresa e;
    e.token = kTokenPendente;
    e.nome = "Pendente SA";
    e.cnpj = "12345678000195";
    sim_.addEmpresa(e);
  }

  void TearDown() override {
    // Reached with a live child only when a test stopped early. The kill is followed by waitpid so
    // that no zombie stays behind, and after a normal end `pid_` is -1, so a number the system may
    // have reused is never signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The desktop process's own environment: this test's folders, portal and service.
  [[nodiscard]] std::map<std::string, std::string> proprias(const std::string& programData = {}) const {
    // `programData` replaces only the data folder; the test of a store that cannot be opened uses
    // it.
    return {
        {"ProgramData", programData.empty() ? (root_ / "pd").string() : programData},
        {"TMPDIR", (root_ / "tmp").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"VELMARIN_PORTAL_URL", sim_.portalURL()},
        {"VELMARIN_UPDATER_URL", sim_.updaterURL()},
        {"VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(status_.porta)},
    };
  }

  // Starts the executable with the inherited environment, less the display variables, and with
  // this test's own values in place of inherited ones. One test may call it repeatedly, provided
  // esperarFim has reaped the child before.
  void iniciar(std::vector<std::string> args, const std::string& programData = {}) {
    const std::map<std::string, std::string> proprias = this->proprias(programData);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // An inherited entry with one of our names is dropped, not merely followed by ours: with the
      // same name twice, which one counts would depend on who reads the environment.
      if (!proprias.contains(name) && name != "DISPLAY" && name != "WAYLAND_DISPLAY") env.push_back(entry);
    }
    for (const auto& [name, value] : proprias) env.push_back(name + "=" + value);
    // These pointers lead into the strings of `env`, which must not change from here on; the same
    // holds for `argv` and `args` below. Both lists need the closing null that execve looks for.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program's own path takes the place of argv[0], so callers pass only the real arguments.
    // It goes in before the pointers are taken, because an insertion moves the strings.
    args.insert(args.begin(), VELMARIN_BACKUP_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (root_ / "stdout").string();
    const std::string err = (root_ / "stderr").string();
    fs::remove(out);  // what an earlier run printed is not this one's address
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's output goes to files, so the test can read it while the process runs and after
      // it has ended.
      if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(err.c_str(), "w", stderr) == nullptr) {
        // _Exit leaves without running the test program's exit handlers in the child. 126 and 127
        // reach esperarFim as exit codes, so a failed start differs from the 0 and 1 the tests
        // expect.
        std::_Exit(126);
      }
      ::execve(VELMARIN_BACKUP_EXE, argv.data(), envp.data());
      std::_Exit(127);
    }
  }

  [[nodiscard]] std::string saida() const { return testkit::readFile(root_ / "stdout"); }

  // Standard error holds nothing but, where the service cannot be ensured (no service
  // manager or no elevation on this machine), its one message box.
  void semOutroErro() const {
    const std::string err = testkit::readFile(root_ / "stderr");
    if (err.empty()) return;
    EXPECT_TRUE(err.starts_with(std::string(kAvisoServico) + "\n\n")) << err;
    // The search starts at position 1 to step over the occurrence at position 0 that was just
    // checked; any hit is a second message.
    EXPECT_EQ(err.find(kAvisoServico, 1), std::string::npos) << "shown once: " << err;
  }

  static constexpr std::string_view kAvisoServico =
      "O serviço de backup não ficou em execução. A rotina agendada depende dele.";

  // The address the panel printed, once it has.
  std::string endereco() {
    // Waits for the line's end and not just for some output, so a half-written address is never
    // taken apart.
    EXPECT_TRUE(testkit::waitFor([&] { return saida().find('\n') != std::string::npos; }, kLimite)) << saida();
    const std::string linha = saida();
    EXPECT_TRUE(linha.starts_with("Painel: http://127.0.0.1:")) << linha;
    // Cuts off the 8 characters of "Painel: " and the line break. With the line break at position
    // 50, the address is the 42 characters from position 8 on.
    return linha.substr(std::string("Painel: ").size(), linha.find('\n') - std::string("Painel: ").size());
  }

  // Returns the exit status, or nothing if the process is still running when the limit passes.
  // Tests use a limit of 0ms to show that it has not ended.
  std::optional<int> esperarFim(std::chrono::milliseconds limite) {
    std::optional<int> status;
    testkit::waitFor(
        [&] {
          int s = 0;
          // With WNOHANG, waitpid returns 0 while the child still runs, so this also covers "not
          // yet".
          if (::waitpid(pid_, &s, WNOHANG) != pid_) return false;
          // An end by signal is told as a shell would tell it: SIGTERM, number 15, gives 143. A
          // test expecting 0 thus also proves that the process handled the signal and left by
          // itself.
          status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          // The child is reaped now, so TearDown must not signal this number again.
          pid_ = -1;
          return true;
        },
        limite);
    return status;
  }

  // curl, as a user would call it from a terminal.
  Json curl(const std::string& url, const std::string& chave, const std::string& method, const std::string& body) {
    // -sS drops the progress display but keeps error messages, so the collected output is plain
    // JSON on success and says what went wrong on failure.
    std::vector<std::string> args = {"-sS", "-X", method, "-H", "X-Velmarin-Chave: " + chave};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back(url);
    auto r = platform::RunCollecting({.program = "/usr/bin/curl", .args = args});
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().text());
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // caller's comparison fails and the test does not abort.
    return r ? Json::parse(r->output, nullptr, false) : Json();
  }

  // Declared first because sim_ takes its storage folder from it. Members are destroyed in reverse
  // order, so the folder also outlives both servers.
  testkit::TempDir root_;
  portalsim::Simulator sim_{{.storageDir = root_ / "st"}};
  StatusFalso status_;
  pid_t pid_ = -1;
};

TEST_F(Desktop, WithoutAGraphicalSessionTheWholeOnboardingWorksWithCurl) {
  iniciar({});
  const std::string url = endereco();
  // The base keeps its closing slash, and the routes are appended without one. The key stands
  // after '#', a part of an address that clients do not send, so curl passes it in a header
  // instead.
  const std::string base = url.substr(0, url.find('#'));
  const std::string chave = url.substr(url.find("#k=") + 3);
  ASSERT_EQ(chave.size(), 43u);

  // The three calls walk through the screens in order: "token" before any token is stored,
  // "aceite" for a company that has not accepted, and "config" once it has.
  EXPECT_EQ(curl(base + "api/session", chave, "GET", ""), (Json{{"tela", "token"}}));
  EXPECT_EQ(curl(base + "api/token", chave, "POST", Json{{"token", kTokenPendente}}.dump())["tela"], "aceite");
  EXPECT_EQ(curl(base + "api/aceitar", chave, "POST", "")["tela"], "config");
  const Json salvo =
      curl(base + "api/configuracao", chave, "POST",
           R"({"pasta_destino":"/backups","rotinas":[{"chave":"6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b",)"
           R"("tipo":"zip_arquivos","nome":"Docs","horario":"07:00","quantidade_arquivos":7,)"
           R"("retencao_dias":30,"ativo":true,"config":{"itens":[{"tipo":"pasta","caminho":"/dados"}]}}]})");
  EXPECT_EQ(salvo["tela"], "config");
  EXPECT_EQ(salvo["locais"].size(), 1u) << salvo.dump();
  EXPECT_TRUE(testkit::waitFor([&] { return status_.revisoes > 0; }, kLimite)) << "the service was asked for a review";

  // The page's close button: the panel stops serving, the process stays.
  EXPECT_EQ(curl(base + "api/close", chave, "POST", ""), (Json{{"ok", true}}));
  // stoi reads up to the first character that is not a digit, so the slash after the port does no
  // harm.
  const int porta = std::stoi(base.substr(std::string("http://127.0.0.1:").size()));
  EXPECT_TRUE(testkit::waitFor([&] { return !testhttp::Conn(porta).connected(); }, kLimite));
  EXPECT_FALSE(esperarFim(0ms)) << "the desktop process ended with its panel";

  {
    // The store and the secret are found through ProgramData. Pointing this process at the child's
    // folder lets the test read what the child wrote, while the child still runs.
    const testkit::ScopedEnv pd("ProgramData", (root_ / "pd").string());
    EXPECT_EQ(secret::Load().value_or(""), kTokenPendente);
    auto db = store::Open(*store::DefaultPath());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->ListConfig().value_or(std::vector<store::ConfigLocal>{}).size(), 1u);
    EXPECT_EQ(db->Pasta().value_or(""), "/backups");
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(esperarFim(kLimite), 0);
  semOutroErro();
}

TEST_F(Desktop, AnInterruptWhileThePanelIsOpenEndsWithStatusZero) {
  // The second round can start a new process because esperarFim cleared `pid_` in the first.
  for (int sinal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sinal);
    iniciar({"tray"});
    const std::string url = endereco();
    ::kill(pid_, sinal);
    EXPECT_EQ(esperarFim(kLimite), 0);
    const int porta = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    EXPECT_FALSE(testhttp::Conn(porta).connected());
  }
}

TEST_F(Desktop, StartedMinimizedItOpensNoPanelAndAsksForAReview) {
  iniciar({"tray", "--minimized"});
  // Waiting for the review first gives the empty output below its meaning: the process has got as
  // far as its start-up work and still printed no address.
  EXPECT_TRUE(testkit::waitFor([&] { return status_.revisoes > 0; }, kLimite));
  EXPECT_EQ(saida(), "");
  // The logon entry starts it again the same way.
  const std::string entrada = testkit::readFile(root_ / "config" / "autostart" / "velmarin-backup.desktop");
  EXPECT_NE(entrada.find(std::string("Exec=\"") + VELMARIN_BACKUP_EXE + "\" tray --minimized\n"), std::string::npos)
      << entrada;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(esperarFim(kLimite), 0);
  semOutroErro();
}

TEST_F(Desktop, TheUpdateCycleRunsWithTheDesktopAndStopsWithIt) {
  // Gives the portal a release to offer, so that the absence of any request for it is a real
  // result.
  sim_.publicarRelease("linux", Json{{"version", "1.0.999"}}, "instalador");
  iniciar({"tray", "--minimized"});
  ASSERT_TRUE(testkit::waitFor([&] { return status_.revisoes > 0; }, kLimite)) << "the desktop runs";
  const fs::path log = root_ / "pd" / "VelmarinBackup" / "updater.log";
  const std::string semChave =
      "atualização automática desligada: esta versão não tem a chave pública que assina as versões\n";
  // A build without the key that signs releases says so once and never asks the portal, so
  // nothing it serves can be installed.
  const bool semChaveNaBuild = updater::chavePublica.empty();
  // A build that does have the key skips these checks; for it the test holds only that the process
  // runs, ends with 0 and prints no other error.
  if (semChaveNaBuild) {
    EXPECT_TRUE(testkit::waitFor([&] { return testkit::readFile(log).ends_with(semChave); }, kLimite))
        << testkit::readFile(log);
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(esperarFim(kLimite), 0) << "the cycle's thread ends with the process";
  if (semChaveNaBuild) {
    const std::string linhas = testkit::readFile(log);
    // find gives the first occurrence and the line was seen at the end of the log, so the two
    // positions agree only if it stands there exactly once.
    EXPECT_EQ(linhas.find(semChave), linhas.size() - semChave.size()) << "logged once: " << linhas;
    for (const auto& r : sim_.recebidos()) EXPECT_EQ(r.path.find("/x86_64/"), std::string::npos) << r.path;
  }
  semOutroErro();
}

TEST_F(Desktop, ASecondStartInTheSameSessionEndsAtOnceWithStatusZeroAndShowsNothing) {
  iniciar({"tray", "--minimized"});
  ASSERT_TRUE(testkit::waitFor([&] { return status_.revisoes > 0; }, kLimite)) << "the first one runs";
  // Noted before the second start; an unchanged count afterwards shows that the second process
  // asked for no review.
  const int revisoes = status_.revisoes;
  // Started without "--minimized" on purpose: had it gone on, it would have printed a panel
  // address, which the empty output rules out.
  platform::Command segundo{.program = VELMARIN_BACKUP_EXE, .args = {}};
  for (const auto& [name, value] : proprias()) segundo.env.push_back({name, value});
  const base::Result<platform::Collected> r = platform::RunCollecting(segundo);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "") << "no panel address, no message";
  EXPECT_EQ(status_.revisoes, revisoes) << "the second one asked the service nothing";
  EXPECT_FALSE(esperarFim(0ms)) << "the first one goes on";
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(esperarFim(kLimite), 0);
}

TEST_F(Desktop, AStoreThatCannotBeOpenedEndsWithTheErrorAndStatusOne) {
  // A plain file as data folder: no folder can be created beneath it, whatever rights the test
  // runs with.
  testkit::writeFile(root_ / "arquivo", "");
  iniciar({}, (root_ / "arquivo").string());
  EXPECT_EQ(esperarFim(kLimite), 1);
  EXPECT_EQ(saida(), "");
  EXPECT_FALSE(testkit::readFile(root_ / "stderr").empty());
}

// A manual run belongs to the desktop process: it goes on after its window closes, and
// when the process is told to end, the run is cancelled and its end recorded first.
class DesktopRun : public Desktop {
 protected:
  // Prepares by hand what earlier use of the panel would have left: the token, the routine's
  // configuration, and its link to the portal. All of it is stored before the process starts.
  void SetUp() override {
    Desktop::SetUp();
    portalsim::Empresa e;
    e.token = kTokenAceito;
    e.nome = "Demo Ltda";
    e.cnpj = "12345678000195";
    e.aceita = true;
    e.pastaDestino = (root_ / "destino").string();
    sim_.addEmpresa(e);
    const std::string remoteId = sim_.addRotina(
        kTokenAceito, {.id = "", .chave = kChave, .tipo = "zip_arquivos", .nome = "Documentos", .horario = "07:00"});
    fs::create_directories(root_ / "dados");
    testkit::writeFile(root_ / "dados" / "a.txt", "a");
    // Must live to the end of SetUp, since both the secret and the store below are located through
    // the variable it sets.
    const auto env = comoDesktop();
    ASSERT_TRUE(secret::Save(kTokenAceito));
    auto db = store::Open(*store::DefaultPath());
    ASSERT_TRUE(db) << db.error().text();
    const Json detalhe{{"itens", Json::array({{{"tipo", "pasta"}, {"caminho", (root_ / "dados").string()}}})}};
    ASSERT_TRUE(db->SaveConfig({store::ConfigLocal{.Chave = kChave,
                                                   .Tipo = "zip_arquivos",
                                                   .Nome = "Documentos",
                                                   .Horario = "07:00",
                                                   .QuantidadeArquivos = 7,
                                                   .RetencaoDias = 30,
                                                   .Ativo = true,
                                                   .ConfigJSON = detalhe.dump()}}));
    // Ties the local key to the id the portal gave the routine when it was added above.
    ASSERT_TRUE(
        db->ReplaceRotinas({store::RotinaLocal{.Chave = kChave, .Tipo = "zip_arquivos", .RemoteID = remoteId}}));
  }

  // The result has to be kept in a variable: a guard thrown away at once would no longer cover the
  // calls after it.
  [[nodiscard]] testkit::ScopedEnv comoDesktop() const {
    return testkit::ScopedEnv("ProgramData", (root_ / "pd").string());
  }

  // The run's record as the store holds it.
  std::optional<std::pair<store::Execucao, std::vector<store::LinhaLog>>> registro(const std::string& id) {
    // Opens the store afresh at each call, so the test can look on while the desktop process
    // writes. A store that does not open and an id that is not there both give nothing, and a
    // caller that polls simply tries again.
    const auto env = comoDesktop();
    auto db = store::Open(*store::DefaultPath());
    if (!db) return std::nullopt;
    auto r = db->Execucao(id);
    if (!r) return std::nullopt;
    return *r;
  }

  // Opens the panel, reads the portal's configuration as the page does, and starts the
  // routine, held at its first portal call; the run's id.
  std::string iniciarRetida() {
    iniciar({});
    const std::string url = endereco();
    base_ = url.substr(0, url.find('#'));
    chave_ = url.substr(url.find("#k=") + 3);
    // More than a check: a window that has not read the portal's configuration knows no
    // destination folder, and the run would fail for that reason.
    EXPECT_EQ(curl(base_ + "api/session", chave_, "GET", "")["tela"], "config");
    // Set before the run starts, or its first call could slip through. Ten minutes is far beyond
    // kLimite, so the run moves on only when released or cancelled.
    sim_.injectDelay("POST", "/execucoes", std::chrono::minutes(10));
    const Json v = curl(base_ + "api/executar", chave_, "POST", Json{{"chave", kChave}}.dump());
    EXPECT_EQ(v.value("status", ""), "em_andamento") << v.dump();
    const std::string id = v.value("id", "");
    // The answer to the start may come before the run has called the portal; returning only now
    // lets the caller act on a run known to be waiting there.
    EXPECT_TRUE(testkit::waitFor([&] { return !recebidos("POST", "/execucoes").empty(); }, kLimite))
        << "the run reached the portal";
    return id;
  }

  // Matches by part of the path, so "/execucoes" also finds longer paths that contain it.
  [[nodiscard]] std::vector<portalsim::Recebido> recebidos(const std::string& method, const std::string& parte) const {
    std::vector<portalsim::Recebido> out;
    for (auto& r : sim_.recebidos()) {
      if (r.method == method && r.path.find(parte) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  static constexpr const char* kTokenAceito = "tok-aceito-desktop";
  static constexpr const char* kChave = "6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  std::string base_, chave_;
};

TEST_F(DesktopRun, AManualRunGoesOnAfterItsWindowClosesAndFinishesItsRecord) {
  const std::string id = iniciarRetida();
  EXPECT_EQ(curl(base_ + "api/close", chave_, "POST", ""), (Json{{"ok", true}}));
  const int porta = std::stoi(base_.substr(std::string("http://127.0.0.1:").size()));
  ASSERT_TRUE(testkit::waitFor([&] { return !testhttp::Conn(porta).connected(); }, kLimite));

  // Released only after the panel has stopped serving, so the rest of the run certainly happens
  // without a window.
  sim_.releaseDelays();
  std::optional<std::pair<store::Execucao, std::vector<store::LinhaLog>>> r;
  // The assignment inside the condition keeps the last record read, which the checks below then
  // use.
  ASSERT_TRUE(testkit::waitFor([&] { return (r = registro(id)) && r->first.Status != "em_andamento"; }, kLimite));
  EXPECT_EQ(r->first.Status, "ok") << r->first.Erro;
  EXPECT_EQ(r->second.back().Texto, "Fim — concluído");
  EXPECT_FALSE(esperarFim(std::chrono::milliseconds(0))) << "the process stays after its panel";
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(esperarFim(kLimite), 0);
}

TEST_F(DesktopRun, AnInterruptCancelsTheManualRunAndRecordsItsEndBeforeTheProcessExits) {
  for (int sinal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sinal);
    const std::string id = iniciarRetida();
    ::kill(pid_, sinal);
    EXPECT_EQ(esperarFim(kLimite), 0);
    // Read only once the process is gone: whatever it left is all there will be.
    const auto r = registro(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first.Status, "cancelada");
    EXPECT_EQ(r->first.Erro, "cancelada pelo usuário");
    EXPECT_EQ(r->second.back().Texto, "Fim — cancelada pelo usuário");
    const auto env = comoDesktop();
    auto db = store::Open(*store::DefaultPath());
    ASSERT_TRUE(db);
    // A run that ended without freeing the shared state would leave "running" here and block later
    // starts.
    EXPECT_EQ(db->BackupState().value_or(""), "idle");
    semOutroErro();
    sim_.releaseDelays();
    // Without this, the second round's iniciarRetida would find the first round's request at once
    // and return before its own run had reached the portal.
    sim_.limparRecebidos();
  }
}

}  // namespace
}  // namespace velmarin::paneltest
