// The icon on a desktop session of the test's own: a virtual X display, a private session
// bus, and on it a StatusNotifierWatcher and a notification service (sessao_dbus.py) that
// report what the icon shows. The service's status comes from a loopback server whose
// answer the test changes.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "http/served.h"
#include "panel/xvfb.h"
#include "platform/process.h"
#include "testkit/testkit.h"
#include "tray/tray.h"

namespace velmarin::tray {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bound on a single wait, not on the whole test; a wait ends as soon as its line is there.
constexpr auto kLimite = 60s;

// A child's output lines, gathered on a thread of their own.
class Linhas {
 public:
  // Takes over the process and starts reading at once. The thread is started in the body, not in
  // the initialiser list, because the mutex and the vector it uses are declared after it and must
  // be built first.
  explicit Linhas(platform::Process p) : p_(std::move(p)) {
    leitor_ = std::thread([this] {
      for (;;) {
        // Read without the lock, since this can block for long and the test has to search the
        // lines meanwhile. A failed read and the end of the output both end the thread.
        auto l = p_.readLine();
        if (!l || !*l) return;
        std::lock_guard lock(mu_);
        linhas_.push_back(**l);
      }
    });
  }
  // The child is stopped and its output closed before the join, so that the reader is not left
  // waiting for a line. Without the join, destroying a running thread would end the whole program.
  ~Linhas() {
    p_.terminate();
    p_.closeOutput();
    leitor_.join();
  }
  Linhas(const Linhas&) = delete;
  Linhas& operator=(const Linhas&) = delete;

  // Waits for a line that starts with `inicio` and holds `parte`, after the first `desde` lines.
  std::optional<std::string> esperar(const std::string& inicio, const std::string& parte, std::size_t desde = 0) {
    std::optional<std::string> achada;
    testkit::waitFor(
        [&] {
          std::lock_guard lock(mu_);
          // Each poll searches again from `desde`, so a line that arrived before the call is found
          // too. An empty `parte` matches any line with the right start; when time runs out the
          // result is empty.
          for (std::size_t i = desde; i < linhas_.size(); ++i) {
            if (linhas_[i].starts_with(inicio) && linhas_[i].find(parte) != std::string::npos) {
              achada = linhas_[i];
              return true;
            }
          }
          return false;
        },
        kLimite);
    return achada;
  }
  // Taken before the test changes the service's answer and passed on as `desde`, so that older
  // lines cannot satisfy a later wait.
  std::size_t tamanho() {
    std::lock_guard lock(mu_);
    return linhas_.size();
  }
  std::string todas() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : linhas_) s += l + "\n";
    return s;
  }

 private:
  platform::Process p_;
  std::thread leitor_;
  std::mutex mu_;
  std::vector<std::string> linhas_;
};

TEST(Indicador, TheItemRegistersAndFollowsTheServiceWithBalloons) {
  for (const char* p : {"Xvfb", "dbus-daemon"}) {
    if (paneltest::programa(p).empty()) GTEST_SKIP() << p << " is not installed";
  }
  paneltest::Xvfb x;
  x.iniciar(640, 480);
  auto barramento = platform::Process::Start(
      {.program = paneltest::programa("dbus-daemon").string(), .args = {"--session", "--nofork", "--print-address=1"}});
  ASSERT_TRUE(barramento) << barramento.error().text();
  // Waiting for the address also waits for the bus to be up; nothing below can connect without it.
  auto endereco = barramento->readLine();
  ASSERT_TRUE(endereco && *endereco) << "the bus tells its address";
  const std::string bus = **endereco;

  const testkit::TempDir dir;
  fs::create_directories(dir / "run");
  const testkit::ScopedEnv display("DISPLAY", x.display());
  const testkit::ScopedEnv sessao("DBUS_SESSION_BUS_ADDRESS", bus);
  // The icon files go under this folder, which keeps them inside the test's temporary directory.
  // All three variables are set before the icon's thread starts.
  const testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());

  auto servicos = platform::Process::Start(
      {.program = "/usr/bin/python3", .args = {VELMARIN_SESSAO_DBUS}, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}});
  ASSERT_TRUE(servicos) << servicos.error().text();
  Linhas eventos(std::move(*servicos));
  // The watcher must be ready before the icon starts, as the icon registers with it.
  ASSERT_TRUE(eventos.esperar("pronto", "")) << eventos.todas();

  // Guards `corpo`, which the handler reads while the test replaces it. Both are declared before
  // the server, so they outlive the handler that refers to them.
  std::mutex mu;
  std::string corpo = R"({"status":"conectado","backup":"idle"})";
  http::Router mux;
  mux.handle("GET", "/api/status", [&](const http::Request&, http::Response& res) {
    std::lock_guard lock(mu);
    res.body = corpo;
  });
  http::Served servico(std::move(mux));
  const testkit::ScopedEnv addr("VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(servico.port()));
  const auto responder = [&](std::string novo) {
    std::lock_guard lock(mu);
    corpo = std::move(novo);
  };

  const base::Context fim = base::Context::Background().withCancel();
  std::optional<base::Result<>> resultado;
  // `resultado` belongs to this thread until the join. Up to there the checks are EXPECT only: an
  // ASSERT would return with the thread still joinable, and its destructor would end the program.
  std::thread icone([&] { resultado = tray::Run(fim); });
  const fs::path pasta = dir / "run" / "velmarin-backup-icones";

  EXPECT_TRUE(eventos.esperar("registrado", "")) << eventos.todas();
  // The double backslash is meant: the reports carry a line break as the two characters \n, which
  // keeps each report on one line.
  EXPECT_TRUE(eventos.esperar("titulo", "Velmarin Backup · build 27\\nNenhuma rotina em execução")) << eventos.todas();
  EXPECT_TRUE(eventos.esperar("icone", (pasta / "idle.ico").string())) << eventos.todas();

  // The mark comes before the new answer; taken after it, it could already lie past the lines
  // being waited for.
  std::size_t antes = eventos.tamanho();
  responder(R"({"status":"conectado","backup":"running","backupMessage":"Documentos\nCompactando"})");
  EXPECT_TRUE(eventos.esperar("titulo", "executando rotina\\nDocumentos\\nCompactando", antes)) << eventos.todas();
  // The prefix alone is enough, since whichever frame is showing proves that the animation runs.
  EXPECT_TRUE(eventos.esperar("icone", (pasta / "sync_").string(), antes)) << "the animation " << eventos.todas();
  EXPECT_TRUE(eventos.esperar("balao",
                              "Backup em andamento|Velmarin Backup · build 27 — executando rotina\\nDocumentos", antes))
      << eventos.todas();

  antes = eventos.tamanho();
  responder(R"({"status":"conectado","backup":"error","backupMessage":"falha no envio"})");
  EXPECT_TRUE(eventos.esperar("balao", "Backup não concluído|", antes)) << eventos.todas();
  // Uses the same mark as the wait above, so one balloon line can satisfy both: the title is
  // checked there, the text and its icon here.
  EXPECT_TRUE(eventos.esperar("balao", "falha no envio|dialog-error", antes)) << eventos.todas();
  EXPECT_TRUE(eventos.esperar("icone", (pasta / "error.ico").string(), antes)) << eventos.todas();

  antes = eventos.tamanho();
  servico.stop(0ms);  // the service goes away: still an error, so no new balloon
  EXPECT_TRUE(eventos.esperar("titulo", "serviço indisponível", antes)) << eventos.todas();

  fim.cancel();
  // Run has to return by itself once the context is cancelled, and cancelling must count as
  // success.
  icone.join();
  ASSERT_TRUE(resultado.has_value());
  EXPECT_TRUE(*resultado) << resultado->error().text();
  const std::string todas = eventos.todas();
  std::size_t baloes = 0;
  // The leading line break ties the match to the start of a line. It cannot miss a first line,
  // because "pronto" was seen before the icon started. The two balloons are the one for running
  // and the one for error.
  for (std::size_t p = todas.find("\nbalao "); p != std::string::npos; p = todas.find("\nbalao ", p + 1)) ++baloes;
  EXPECT_EQ(baloes, 2u) << "one balloon per change, none when the service went away: " << todas;
}

}  // namespace
}  // namespace velmarin::tray
