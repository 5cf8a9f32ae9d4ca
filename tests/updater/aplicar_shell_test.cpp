// The hand-off script of this system run for real: a stand-in installer and a stand-in
// pkexec first on the PATH, the two logs read back line by line, this user's desktop
// processes stopped and the service left alone, the installed program started again, and
// values full of quotes that never turn into commands.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "testkit/testkit.h"
#include "updater/aplicar.h"

namespace velmarin::updater::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound only: each wait ends as soon as its condition holds.
constexpr auto kLimite = 60s;
const std::string kDesistiu = "Falha na atualizacao silenciosa — veja setup.log e as linhas acima";
const std::string kSemLog = "setup.log ausente (se o UAC foi cancelado, o Windows encerra o setup antes de gravar log)";
const std::string kRecusa = "Error executing command as another user: Request dismissed";

void executavel(const fs::path& arquivo, const std::string& texto) {
  fs::create_directories(arquivo.parent_path());
  testkit::writeFile(arquivo, "#!/bin/sh\n" + texto);
  fs::permissions(arquivo, fs::perms::owner_all);
}

std::vector<std::string> linhasDe(const fs::path& arquivo) {
  std::vector<std::string> out;
  if (!fs::exists(arquivo)) return out;
  std::string texto = testkit::readFile(arquivo);
  for (std::size_t at = 0; at < texto.size();) {
    const std::size_t fim = texto.find('\n', at);
    out.push_back(texto.substr(at, fim - at));
    at = fim == std::string::npos ? texto.size() : fim + 1;
  }
  return out;
}

// The messages of a log whose every line is "<local time> <message>".
std::vector<std::string> mensagens(const fs::path& log) {
  static const std::regex linha(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> out;
  for (const std::string& l : linhasDe(log)) {
    std::smatch m;
    // A line without the time prefix fails here but is still kept whole, so the comparison made by
    // the caller shows it as well.
    EXPECT_TRUE(std::regex_match(l, m, linha)) << l;
    out.push_back(m.size() > 1 ? m[1].str() : l);
  }
  return out;
}

// One machine for one hand-off: a data folder, the user's script folder, an installer that
// answers with the exit codes it is given, and a pkexec that refuses when told to.
class Maquina {
 public:
  explicit Maquina(const std::string& pastaInstalador = "download", const std::string& versao = "1.0.28") {
    const std::string d = dir_.path().string();
    EXPECT_EQ(d.find('\''), std::string::npos);
    entrega.instalador = dir_ / pastaInstalador / "velmarin_backup-setup.exe";
    entrega.versao = versao;
    entrega.exeDestino = dir_ / "Velmarin Backup" / "velmarin_backup";
    // The process id sets this run's name apart, so that stopping processes by name does not reach
    // those of another run.
    entrega.processo = "vbt" + std::to_string(::getpid());
    entrega.logTemporario = dir_ / "usuario" / "VelmarinBackup" / "update.log";
    entrega.logCompartilhado = dir_ / "pd" / "VelmarinBackup" / "updater.log";
    entrega.setupLog = dir_ / "pd" / "VelmarinBackup" / "setup.log";
    // Each call takes the first line off `pkexec.respostas` and appends its own arguments to
    // `pkexec.chamadas`. The line "recusar" makes it print the refusal and exit with 126; anything
    // else, including a missing or used-up file, runs the command it was given. `exec` passes the
    // installer's exit code back unchanged.
    executavel(dir_ / "bin" / "pkexec", "r=$(sed -n 1p '" + d +
                                            "/pkexec.respostas' 2>/dev/null)\n"
                                            "sed -i 1d '" +
                                            d +
                                            "/pkexec.respostas' 2>/dev/null\n"
                                            "printf '%s\\n' \"$*\" >>'" +
                                            d +
                                            "/pkexec.chamadas'\n"
                                            "if [ \"$r\" = recusar ]; then echo '" +
                                            kRecusa +
                                            "' >&2; exit 126; fi\n"
                                            "exec \"$@\"\n");
    // Records its arguments, adds a line to setup.log and exits with the first code left in
    // `instalador.codigos`, or 0 when none is left. The log line is numbered by the calls recorded
    // so far, so a second run writes "linha 2 do setup". As setup.log is created only here, a
    // refused pkexec leaves none.
    executavel(entrega.instalador, "printf '%s\\n' \"$*\" >>'" + d +
                                       "/instalador.chamadas'\n"
                                       "mkdir -p '" +
                                       d +
                                       "/pd/VelmarinBackup'\n"
                                       "printf 'linha %s do setup\\n' $(wc -l <'" +
                                       d + "/instalador.chamadas') >>'" + d +
                                       "/pd/VelmarinBackup/setup.log'\n"
                                       "c=$(sed -n 1p '" +
                                       d +
                                       "/instalador.codigos' 2>/dev/null)\n"
                                       "sed -i 1d '" +
                                       d +
                                       "/instalador.codigos' 2>/dev/null\n"
                                       "exit \"${c:-0}\"\n");
    // Stands for the installed program: the file `reaberto` shows both that it was started and
    // with which arguments.
    executavel(entrega.exeDestino, "printf '%s\\n' \"$*\" >>'" + d + "/reaberto'\n");
  }

  // One line per call, used from the top: "2\n0\n" makes the first installer run fail and the
  // second succeed. An empty text leaves the defaults, which are to authorize and to exit with 0.
  void respostas(const std::string& pkexec, const std::string& instalador) {
    testkit::writeFile(dir_ / "pkexec.respostas", pkexec);
    testkit::writeFile(dir_ / "instalador.codigos", instalador);
  }

  // Starts the hand-off as the update cycle does and waits for `n` lines in its logs.
  std::vector<std::string> entregarEsperando(std::size_t n) {
    const testkit::ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + platform::GetEnv("PATH").value_or(""));
    const base::Result<> r = entregar(entrega, dir_ / "usuario" / "VelmarinBackup");
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // Each line goes to the shared log second.
    EXPECT_TRUE(testkit::waitFor([&] { return linhasDe(entrega.logCompartilhado).size() >= n; }, kLimite))
        << testkit::readFile(entrega.logTemporario);
    // With `n` lines in the shared log, the temporary one already holds at least as many, so it is
    // not read too early.
    const std::vector<std::string> temporario = mensagens(entrega.logTemporario);
    EXPECT_EQ(mensagens(entrega.logCompartilhado), temporario) << "the same lines in both logs";
    return temporario;
  }

  [[nodiscard]] fs::path operator/(const std::string& nome) const { return dir_ / nome; }

  Entrega entrega;

 private:
  testkit::TempDir dir_;
};

TEST(ScriptShell, InstallsStopsThisUsersDesktopProcessesButNotTheServiceAndReopens) {
  Maquina m;
  // Stand-ins for the desktop process and the service: this user's processes with the
  // program's name, one of them started with "service".
  const fs::path bin = m / "bin";
  // A copy of the shell under the name the script looks for; started from this file, it runs as a
  // process of that name.
  fs::copy_file("/bin/sh", bin / m.entrega.processo);
  // They wait on a pipe that nobody opens, starting no child that could be caught halfway
  // through its own start.
  ASSERT_EQ(::mkfifo((m / "nunca").c_str(), 0600), 0);
  // The shell writes its own pid to `pid.` plus its first argument, then blocks while opening the
  // pipe for reading, since that needs a writer.
  const std::string laco = "echo $$ >'" + (m / "pid.").string() + "'\"$1\"; read x <'" + (m / "nunca").string() + "'\n";
  testkit::writeFile(m / "tray", laco);
  testkit::writeFile(m / "service", laco);
  const auto iniciar = [&](const std::string& papel) {
    // `exec` replaces the outer shell, so the pid written, the process held here and the copied
    // program are one and the same. The role appears twice because the first names the script file
    // to run, found through the `cd`, and the second becomes its `$1`.
    auto p = platform::Process::Start({.program = "/bin/sh",
                                       .args = {"-c", "cd '" + (m / "").string() + "' && exec ./bin/" +
                                                          m.entrega.processo + " " + papel + " " + papel}});
    EXPECT_TRUE(p.has_value());
    // Once the pid is on disk, the process already runs under its final name and can be found by
    // the script.
    EXPECT_TRUE(testkit::waitFor([&] { return !testkit::readFile(m / ("pid." + papel)).empty(); }, kLimite));
    return std::move(*p);
  };
  platform::Process bandeja = iniciar("tray");
  platform::Process servico = iniciar("service");
  const std::string pidBandeja = linhasDe(m / "pid.tray").at(0);
  const std::string pidServico = linhasDe(m / "pid.service").at(0);

  m.respostas("", "0\n");
  // Only the desktop process has a stopping line: one for the service would add an entry and break
  // the comparison.
  EXPECT_EQ(m.entregarEsperando(5),
            (std::vector<std::string>{"Iniciando atualizacao fluida para 1.0.28",
                                      "Encerrando bandeja PID " + pidBandeja, "Executando setup elevado: /S /UPDATE",
                                      "Setup exit=0", "Atualizacao concluida; bandeja reaberta"}));
  EXPECT_EQ(linhasDe(m / "pkexec.chamadas"), (std::vector<std::string>{m.entrega.instalador.string() + " /S /UPDATE"}));
  EXPECT_TRUE(testkit::waitFor([&] { return fs::exists(m / "reaberto"); }, kLimite));
  EXPECT_EQ(linhasDe(m / "reaberto"), (std::vector<std::string>{"tray --minimized"}));

  const auto fim = bandeja.wait();
  ASSERT_TRUE(fim.has_value());
  // An end by signal is reported as 128 plus its number, here 137 for SIGKILL.
  EXPECT_EQ(*fim, 128 + 9) << "the desktop process is stopped forcibly";
  const std::string estado = testkit::readFile("/proc/" + pidServico + "/stat");
  ASSERT_FALSE(estado.empty()) << "the service is left running";
  // A killed process that nobody has waited for keeps its /proc entry in state Z, so finding the
  // file is not enough. The state follows the name in parentheses: in "123 (vbt9) S 1", two
  // characters past the last ')' stands "S". Searching from the end copes with a name that has a
  // ')' of its own.
  EXPECT_NE(estado.substr(estado.rfind(')') + 2, 1), "Z") << "the service is left running";
}

TEST(ScriptShell, FailuresAreLoggedAndTheSecondSwitchSetTried) {
  struct Caso {
    std::string nome, pkexec, codigos;
    std::vector<std::string> esperadas;
    std::vector<std::string> chamadas;  // the installer's arguments, call by call
    bool reaberto;
  };
  const auto tail = [](const Maquina& m) { return "--- tail setup.log (" + m.entrega.setupLog.string() + ") ---"; };
  // Each case has its own machine, so logs, recorded calls and queued answers do not mix.
  Maquina abortado, recusado, semExe;
  semExe.entrega.exeDestino = semExe / "nao-instalado" / "velmarin_backup";
  // In the first case exit 2 brings the tail of setup.log and a second try without /UPDATE, which
  // exits 0. In the second both tries stop at pkexec: the installer is never called, and the
  // missing setup.log is noted after each refusal and again on giving up. In the third the
  // installer succeeds, so there is no second try, but nothing can be reopened.
  const std::vector<std::pair<Maquina*, Caso>> casos = {
      {&abortado,
       {"exit 2 e depois 0",
        "",
        "2\n0\n",
        {"Iniciando atualizacao fluida para 1.0.28", "Executando setup elevado: /S /UPDATE", "Setup exit=2",
         "Setup falhou com exit=2 (2=Abort/NSIS, outros=Windows/UAC)", tail(abortado), "setup| linha 1 do setup",
         "Executando setup elevado: /S", "Setup exit=0", "Atualizacao concluida; bandeja reaberta"},
        {"/S /UPDATE", "/S"},
        true}},
      {&recusado,
       {"autorizacao recusada duas vezes",
        "recusar\nrecusar\n",
        "",
        {"Iniciando atualizacao fluida para 1.0.28", "Executando setup elevado: /S /UPDATE", "Setup falhou: " + kRecusa,
         "Provavel cancelamento do UAC pelo usuario", kSemLog, "Executando setup elevado: /S",
         "Setup falhou: " + kRecusa, "Provavel cancelamento do UAC pelo usuario", kSemLog, kDesistiu, kSemLog},
        {},
        false}},
      {&semExe,
       {"instalado sem o executavel",
        "",
        "0\n",
        {"Iniciando atualizacao fluida para 1.0.28", "Executando setup elevado: /S /UPDATE", "Setup exit=0",
         "Exe nao encontrado apos o setup"},
        {"/S /UPDATE"},
        false}},
  };
  for (const auto& [m, c] : casos) {
    SCOPED_TRACE(c.nome);
    m->respostas(c.pkexec, c.codigos);
    // The expected list also sets how many lines to wait for, so it has to reach the last line the
    // script writes.
    EXPECT_EQ(m->entregarEsperando(c.esperadas.size()), c.esperadas);
    EXPECT_EQ(linhasDe(*m / "instalador.chamadas"), c.chamadas);
    if (c.reaberto) {
      // The reopened program writes its file in its own time, so it is waited for.
      EXPECT_TRUE(testkit::waitFor([&] { return fs::exists(*m / "reaberto"); }, kLimite));
    } else {
      EXPECT_FALSE(fs::exists(*m / "reaberto"));
    }
  }
}

TEST(ScriptShell, ValuesWithQuotesAndCommandsStayText) {
  testkit::TempDir alvo;
  const std::string marca = (alvo / "injetado").string();
  // Mixes what could end a quoted string or start a command: both kinds of quote, `$(...)`,
  // backticks, semicolons and a lone quote at the end. Any part that runs as a command creates
  // `marca`.
  const std::string hostil = "it's \"$(touch " + marca + ")\" `touch " + marca + "` ; touch " + marca + " '";
  // The text holds slashes from the path of `marca`, so as a folder name it becomes several nested
  // folders, which `executavel` creates.
  Maquina m("pasta " + hostil, "1.0.28" + hostil);
  m.respostas("", "0\n");
  // Four lines instead of five, as no desktop process runs here to be stopped.
  const auto linhas = m.entregarEsperando(4);
  ASSERT_FALSE(linhas.empty());
  EXPECT_EQ(linhas.front(), "Iniciando atualizacao fluida para 1.0.28" + hostil);
  EXPECT_EQ(linhas.back(), "Atualizacao concluida; bandeja reaberta");
  EXPECT_EQ(linhasDe(m / "pkexec.chamadas"), (std::vector<std::string>{m.entrega.instalador.string() + " /S /UPDATE"}));
  EXPECT_FALSE(fs::exists(marca)) << "a value ran as a command";
}

}  // namespace
}  // namespace velmarin::updater::detail
