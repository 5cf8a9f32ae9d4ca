// The portal-sim program as other processes use it: seeded from a file, its
// URL read from standard output, steered through /_sim/, stopped by a signal.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "fixture.h"

// These tests run the simulator as a child process and see it from outside, through its standard
// output, its HTTP port and its exit status. Programa starts the child with a pipe as its output.
// A test first reads the line with the URL, which carries the port, then makes its calls, and
// sends the signal before it waits for the exit. environ is handed on so that the child gets the
// environment of the test.
extern char** environ;

namespace velmarin::portalsim::testing {
namespace {

using nlohmann::json;

// Owns the child and the read end of its output. A child still running at the end of the scope is
// killed and reaped, so a failed assertion leaves no process behind.
class Programa {
 public:
  explicit Programa(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&acoes, fds[0]);
    // Must come before the pointers are taken: argv points into the strings of args, and a later
    // insert would move them.
    args.insert(args.begin(), PORTAL_SIM_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // After a failed spawn the content of pid_ is unspecified; -1 keeps the destructor from
    // signalling it.
    if (posix_spawn(&pid_, PORTAL_SIM_EXE, &acoes, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acoes);
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now. Were it open, linha would never see end
    // of file from a child that exits without printing. From here on saida_ owns the descriptor.
    saida_ = ::fdopen(fds[0], "r");
  }
  ~Programa() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)esperar();
    }
    if (saida_ != nullptr) std::fclose(saida_);
  }

  // Blocks until a line or end of file arrives. The empty string stands for both end of file and
  // an empty line.
  std::string linha() {
    char buf[512];
    if (saida_ == nullptr || std::fgets(buf, sizeof buf, saida_) == nullptr) return {};
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void sinal(int s) { ::kill(pid_, s); }
  // The exit status, or -1 when it did not exit normally.
  int esperar() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    // The child is reaped and its number may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* saida_ = nullptr;
};

TEST(PortalSimProgram, ServesTheSeedAndStopsOnSignal) {
  // Declared before p, so the child is gone before the folder object is destroyed.
  testkit::TempDir dir;
  testkit::writeFile(dir / "seed.json",
                     json{{"empresas",
                           {{{"token", "tok-seed"},
                             {"id", 12},
                             {"nome", "Mercado Central"},
                             {"aceita", true},
                             {"rotinas", {{{"id", "rot-a"}, {"chave", kChave}, {"nome", "Docs"}}}}}}}}
                         .dump());
  // Port 0 lets the system pick a free port, which is why the URL has to be read from the output.
  Programa p({"--listen", "127.0.0.1:0", "--seed", (dir / "seed.json").string(), "--storage", (dir / "r2").string()});
  const std::string url = p.linha();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  ASSERT_TRUE(url.ends_with("/api/v1/integrations/backup")) << url;
  const std::string base = url.substr(0, url.find("/api/"));
  const std::string prefixo = url.substr(base.size());

  httplib::Client cli(base);
  const httplib::Headers auth{{"Authorization", "Bearer tok-seed"}};
  auto cfg = cli.Get(prefixo + "/configuracao", auth);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->status, 200) << cfg->body;
  const json dados = json::parse(cfg->body)["data"];
  EXPECT_EQ(dados["cliente"]["id"], 12);
  EXPECT_EQ(dados["rotinas"][0]["id"], "rot-a");

  auto inj =
      cli.Post("/_sim/inject", R"({"method":"POST","path":"/execucoes","status":500,"body":"{}"})", "application/json");
  ASSERT_TRUE(inj);
  EXPECT_EQ(inj->status, 204);
  // The injected fault covers one request, so the same call succeeds right after. The 500 created
  // no execution, hence the single entry below.
  EXPECT_EQ(cli.Post(prefixo + "/execucoes", auth, R"({"rotina_id":"rot-a"})", "application/json")->status, 500);
  EXPECT_EQ(cli.Post(prefixo + "/execucoes", auth, R"({"rotina_id":"rot-a"})", "application/json")->status, 201);

  const json execucoes = json::parse(cli.Get("/_sim/execucoes")->body);
  ASSERT_EQ(execucoes.size(), 1u);
  // The seed gives the id as the number 12; here it comes back as text.
  EXPECT_EQ(execucoes[0]["empresa_id"], "12");
  const json recebidos = json::parse(cli.Get("/_sim/recebidos")->body);
  // The configuration call and both POSTs, including the one answered by the fault. The /_sim/
  // calls are not counted.
  ASSERT_EQ(recebidos.size(), 3u);
  // Header values are arrays, since a header may occur more than once.
  EXPECT_EQ(recebidos[2]["headers"]["authorization"], json::array({"Bearer tok-seed"}));
  EXPECT_EQ(cli.Delete("/_sim/recebidos")->status, 204);
  EXPECT_EQ(json::parse(cli.Get("/_sim/recebidos")->body), json::array());

  EXPECT_EQ(cli.Post("/_sim/empresas", R"({"nome":"sem token"})", "application/json")->status, 400);

  p.sinal(SIGTERM);
  // Zero means the program handled the signal and exited normally; death by the signal itself
  // would give -1.
  EXPECT_EQ(p.esperar(), 0);
}

TEST(PortalSimProgram, RefusesBadArgumentsAndSeeds) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "ruim.json", R"({"empresas":[{"token":"t","aceita":"sim"}]})");
  const std::vector<std::vector<std::string>> casos = {
      {"--listen", "127.0.0.1:0"},  // no storage folder
      {"--storage", (dir / "r2").string(), "--listen", "sem-porta"},
      {"--storage", (dir / "r2").string(), "--seed", (dir / "nao-existe.json").string()},
      {"--storage", (dir / "r2").string(), "--seed", (dir / "ruim.json").string()},
  };
  for (const auto& args : casos) {
    SCOPED_TRACE(args.back());
    Programa p(args);
    // End of file without a line: the program must give up before it announces a URL.
    EXPECT_EQ(p.linha(), "");
    EXPECT_NE(p.esperar(), 0);
  }
}

}  // namespace
}  // namespace velmarin::portalsim::testing
