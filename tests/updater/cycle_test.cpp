#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portal-sim/simulator.h"
#include "testkit/status_stand_in.h"
#include "testkit/testkit.h"
#include "updater/client.h"
#include "updater/download.h"
#include "updater/loop.h"
#include "updater/minisign.h"

namespace velmarin::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Deps::Clock;

constexpr std::string_view kPrefixo = "/api/v1/sistemas/velmarin_backup/updater";
// 3021 bytes in all, so the cut after 1000 in the download test falls inside the content.
const std::string kConteudo = "MZ instalador 1.0.28 " + std::string(3000, 'x');

// A simulated update portal and the cycle's outside world, recorded.
class CicloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The portal has to be running before its address is taken for `deps`.
    ASSERT_TRUE(sim.start().has_value());
    deps.portalURL = sim.updaterURL();
    deps.versaoAtual = "1.0.27";
    deps.chave = nossa.publica();
    deps.pastaDownload = dir / "update";
    // Goes through the member at each call, so a test can replace `rodando` after this setup and
    // still be heard.
    deps.backupRodando = [this] { return rodando(); };
    // The installer is read during the call, so the record holds what was on disk at the moment of
    // the hand-off.
    deps.aplicar = [this](const fs::path& instalador, const std::string& versao) -> base::Result<> {
      aplicados.push_back({instalador, testkit::readFile(instalador), versao});
      return {};
    };
    // Only notes the duration, so retry pauses of minutes cost no time and can be compared
    // exactly.
    deps.dormir = [this](const base::Context&, Clock::duration d) { sonos.push_back(d); };
    deps.log = [this](std::string_view l) { linhas.emplace_back(l); };
  }

  // Publishes a release of `versao` whose installer is signed by `chaves` with a trusted
  // comment naming `versaoAssinada`; no signature when `chaves` is null.
  void publicar(const std::string& versao, const testkit::Chaves* chaves, const std::string& versaoAssinada) {
    // The signature is made over a file, while the portal receives the content directly; both come
    // from `kConteudo`, so a signature by the right key matches what is downloaded.
    const fs::path arquivo = dir / "publicado.exe";
    testkit::writeFile(arquivo, kConteudo);
    nlohmann::json release = {{"version", versao}, {"notes", "correções"}, {"validates_by_code", false}};
    if (chaves != nullptr) release["signature"] = chaves->assinar(arquivo, "versao=" + versaoAssinada, false);
    sim.publicarRelease("linux", release, kConteudo);
  }

  [[nodiscard]] int pedidos(std::string_view parte) const {
    int n = 0;
    for (const auto& r : sim.recebidos()) n += r.path.find(parte) != std::string::npos ? 1 : 0;
    return n;
  }

  struct Aplicado {
    fs::path instalador;
    std::string conteudo, versao;
  };

  // Declared before the simulator and the keys because they are built from it; as members are
  // destroyed in reverse order, the folder also outlives them.
  testkit::TempDir dir;
  portalsim::Simulator sim{{.storageDir = dir / "r2"}};
  testkit::Chaves nossa{dir, "nossa"};
  testkit::Chaves outra{dir, "outra"};
  std::function<bool()> rodando = [] { return false; };
  Deps deps;
  std::vector<Aplicado> aplicados;
  std::vector<Clock::duration> sonos;
  std::vector<std::string> linhas;
  int encerramentos = 0;
  Encerrar encerrar = [this] { ++encerramentos; };
  base::Context ctx = base::Context::Background();
};

TEST_F(CicloTest, CheckAsksForThisSystemAndKeepsOnlyNewerReleases) {
  struct Caso {
    std::string nome, base, atual;
    std::optional<std::string> publicada;  // nothing: no release published (204)
    bool nova;
  };
  const std::string base = sim.updaterURL();
  // The simulator keeps its release from one case to the next, so the case with nothing published
  // has to come first. "1.0.x" does not count as newer than 1.0.27, while "1.1" does. The last
  // case shows that a trailing slash on the base, and spaces and a leading zero in the current
  // version, leave the request path the same as in the others.
  const std::vector<Caso> casos = {
      {"nada publicado", base, "1.0.27", std::nullopt, false},
      {"mesma versao", base, "1.0.27", "1.0.27", false},
      {"mais nova", base, "1.0.27", "1.0.28", true},
      {"mais velha", base, "1.0.27", "1.0.x", false},
      {"base com barra", base + "/", " 01.0.27 ", "1.1", true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    sim.limparRecebidos();
    if (c.publicada) publicar(*c.publicada, &nossa, *c.publicada);
    const auto r = NewClient(c.base).Check(ctx, c.atual);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->has_value(), c.nova);
    if (c.nova) {
      EXPECT_EQ((*r)->version, *c.publicada);
      EXPECT_EQ((*r)->url, base + "/instaladores/linux");
      EXPECT_EQ((*r)->notes, "correções");
    }
    const auto recebidos = sim.recebidos();
    ASSERT_EQ(recebidos.size(), 1u);
    EXPECT_EQ(recebidos[0].path, std::string(kPrefixo) + "/linux/x86_64/1.0.27");
    EXPECT_EQ(recebidos[0].headers.find("accept")->second, "application/json");
  }
}

TEST_F(CicloTest, CheckRefusesBadAnswers) {
  struct Caso {
    int status;
    std::string corpo, erro;
  };
  // A url of blanks counts as missing, and a version given as a number is refused instead of
  // converted.
  const std::vector<Caso> casos = {
      {500, R"({"erro":"x"})", "portal respondeu HTTP 500"},
      {200, "<html>", "release: JSON inválido"},
      {200, R"({"version":"1.0.28","url":"  "})", "resposta de atualização incompleta"},
      {200, R"({"version":"","url":"https://x/y.exe"})", "resposta de atualização incompleta"},
      {200, R"({"version":1028,"url":"https://x/y.exe"})", "release: \"version\" com tipo errado"},
      {200, R"(["1.0.28"])", "release: não é um objeto JSON"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.corpo);
    // An injected answer serves one request, so every case sets its own.
    sim.injectStatus("GET", "/x86_64/", c.status, c.corpo);
    const auto r = NewClient(sim.updaterURL()).Check(ctx, "1.0.27");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.erro);
  }
}

TEST_F(CicloTest, VerifiedReleaseIsHandedToTheInstallerAndTheProcessEnds) {
  publicar("1.0.28", &nossa, "1.0.28");
  detail::tentar(ctx, deps, encerrar);

  ASSERT_EQ(aplicados.size(), 1u);
  EXPECT_EQ(aplicados[0].instalador, dir / "update" / "velmarin_backup-setup.exe");
  EXPECT_EQ(aplicados[0].conteudo, kConteudo);
  EXPECT_EQ(aplicados[0].versao, "1.0.28");
  EXPECT_EQ(linhas,
            (std::vector<std::string>{"nova versão 1.0.28 (atual 1.0.27)", "instalador disparado para 1.0.28"}));
  // The only sleep is the half second that belongs to the hand-off; a retry would have added a
  // minute.
  EXPECT_EQ(sonos, (std::vector<Clock::duration>{500ms}));
  EXPECT_EQ(encerramentos, 1);
  // The mask leaves only the permission bits, which must give the owner full access and nobody
  // else any.
  EXPECT_EQ(fs::status(dir / "update").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir / "update" / "velmarin_backup-setup.exe.part"));
}

TEST_F(CicloTest, RefusedReleasesAreRetriedThenGivenUpWithoutLeavingTheInstaller) {
  struct Caso {
    std::string nome;
    const testkit::Chaves* chaves;
    std::string versaoAssinada, erro;
  };
  // The last case is signed with the right key over the right content, but its trusted comment
  // names 1.0.26: a valid signature alone is not enough, it must be for the version on offer.
  const std::vector<Caso> casos = {
      {"sem assinatura", nullptr, "", "versão 1.0.28 sem assinatura minisign: recusada"},
      {"outra chave", &outra, "1.0.28", "assinatura: assinatura de outra chave"},
      {"versao antiga reapresentada", &nossa, "1.0.26", "assinatura: assinatura não é da versão 1.0.28"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    linhas.clear();
    sonos.clear();
    sim.limparRecebidos();
    publicar("1.0.28", c.chaves, c.versaoAssinada);
    detail::tentar(ctx, deps, encerrar);

    std::vector<std::string> esperadas;
    // Every attempt finds the release again and fails again, giving six lines and then the one for
    // giving up. Three attempts have two pauses between them, of one and two minutes, and none
    // after the last.
    for (int i = 1; i <= 3; ++i) {
      esperadas.push_back("nova versão 1.0.28 (atual 1.0.27)");
      esperadas.push_back("tentativa " + std::to_string(i) + "/3: " + c.erro);
    }
    esperadas.push_back("desistiu desta rodada: " + c.erro);
    EXPECT_EQ(linhas, esperadas);
    EXPECT_EQ(sonos, (std::vector<Clock::duration>{1min, 2min}));
    EXPECT_FALSE(fs::exists(dir / "update"));
    // Without a signature the release is refused before any download; the other two need the file
    // to check it, so they fetch it on each of the three attempts.
    EXPECT_EQ(pedidos("/instaladores/"), c.chaves == nullptr ? 0 : 3);
  }
  EXPECT_TRUE(aplicados.empty());
  EXPECT_EQ(encerramentos, 0);
}

TEST_F(CicloTest, RunningBackupPostponesWithoutGivingUp) {
  publicar("1.0.28", &nossa, "1.0.28");
  rodando = [] { return true; };
  detail::tentar(ctx, deps, encerrar);

  // Unlike a refused release, a postponed one ends without a "desistiu" line. No request reaches
  // the portal, because the backup is asked about first.
  EXPECT_EQ(linhas, (std::vector<std::string>{"tentativa 1/3: atualização adiada: backup em andamento",
                                              "tentativa 2/3: atualização adiada: backup em andamento",
                                              "tentativa 3/3: atualização adiada: backup em andamento"}));
  EXPECT_EQ(sonos, (std::vector<Clock::duration>{1min, 2min}));
  EXPECT_TRUE(sim.recebidos().empty());
  EXPECT_TRUE(aplicados.empty());
}

TEST_F(CicloTest, BackupStartedDuringTheDownloadPostponesAndDeletesTheDownload) {
  publicar("1.0.28", &nossa, "1.0.28");
  int perguntas = 0;
  // The first question, before the download, gets false (1 > 1) and the second, after it, gets
  // true (2 > 1).
  rodando = [&] { return ++perguntas > 1; };
  // Called directly instead of through `tentar`, so there is one attempt and its error can be
  // examined.
  const auto r = detail::ciclo(ctx, deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "atualização adiada: backup começou durante o download");
  // The text says which moment caused the delay, but the error still has to be recognized as
  // `ErrAdiada`, whatever its wording.
  EXPECT_TRUE(base::is(r.error(), ErrAdiada));
  EXPECT_EQ(pedidos("/instaladores/"), 1);
  EXPECT_FALSE(fs::exists(dir / "update"));
  EXPECT_TRUE(aplicados.empty());
}

TEST_F(CicloTest, FailedAttemptIsRetriedAfterAMinute) {
  publicar("1.0.28", &nossa, "1.0.28");
  // Only the first check gets the 503; the second attempt reaches the published release.
  sim.injectStatus("GET", "/x86_64/", 503, "indisponível");
  detail::tentar(ctx, deps, encerrar);

  ASSERT_EQ(linhas.size(), 3u);
  EXPECT_EQ(linhas[0], "tentativa 1/3: portal respondeu HTTP 503");
  EXPECT_EQ(linhas[2], "instalador disparado para 1.0.28");
  // One minute before the second attempt, then the half second of the hand-off.
  EXPECT_EQ(sonos, (std::vector<Clock::duration>{1min, 500ms}));
  EXPECT_EQ(aplicados.size(), 1u);
  EXPECT_EQ(encerramentos, 1);
}

TEST_F(CicloTest, DownloadFailuresLeaveNoFileBehind) {
  publicar("1.0.28", &nossa, "1.0.28");
  const fs::path destino = dir / "update" / "velmarin_backup-setup.exe";
  struct Caso {
    std::string nome, url, erro;
    // Does nothing by default, so only a case that needs a fault has to name one.
    std::function<void()> preparar = [] {};
  };
  const std::string base = sim.updaterURL();
  // Only the linux installer is published, so the windows address answers 404 without any injected
  // fault.
  const std::vector<Caso> casos = {
      {"404", base + "/instaladores/windows", "download HTTP 404"},
      {"cortado", base + "/instaladores/linux", "transfer closed",
       [&] { sim.injectCorte("/instaladores/linux", 1000); }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    testkit::writeFile(dir / "anterior", "instalador anterior");
    fs::create_directories(destino.parent_path());
    // Puts an earlier installer in place before each case, to show that a failed download does not
    // touch it.
    fs::copy_file(dir / "anterior", destino, fs::copy_options::overwrite_existing);
    c.preparar();
    const auto r = Baixar(ctx, c.url, destino);
    ASSERT_FALSE(r.has_value());
    // Only part of the message is compared, as the transfer error may say more than the words
    // listed.
    EXPECT_NE(r.error().text().find(c.erro), std::string::npos) << r.error().text();
    EXPECT_EQ(testkit::readFile(destino), "instalador anterior");
    EXPECT_FALSE(fs::exists(destino.string() + ".part"));
  }
  // And a complete one replaces it.
  ASSERT_TRUE(Baixar(ctx, base + "/instaladores/linux", destino).has_value());
  EXPECT_EQ(testkit::readFile(destino), kConteudo);
}

TEST_F(CicloTest, LoopWaitsHalfAMinuteThenChecksEveryPeriodUntilCancelled) {
  base::Context loopCtx = base::Context::Background().withCancel();
  deps.dormir = [&](const base::Context&, Clock::duration d) {
    sonos.push_back(d);
    // Cancels during the third sleep. The sleeps are 30 s, 45 min and 45 min, with one check after
    // each of the first two, so the portal sees two requests and the loop ends before a third.
    if (sonos.size() == 3) loopCtx.cancel();
  };
  Loop(loopCtx, deps, encerrar);
  EXPECT_EQ(sonos, (std::vector<Clock::duration>{30s, 45min, 45min}));
  EXPECT_EQ(pedidos("/x86_64/"), 2);
  // Nothing is published, and a check that finds no news writes no line.
  EXPECT_TRUE(linhas.empty());
}

TEST_F(CicloTest, WithoutAKeyTheLoopSaysSoOnceAndNeverAsksThePortal) {
  publicar("1.0.28", &nossa, "1.0.28");
  // A key made only of white space counts as none.
  for (const std::string chave : {"", " \r\n"}) {
    linhas.clear();
    deps.chave = chave;
    // `ctx` is never cancelled, so the loop has to return by itself for the test to go on.
    Loop(ctx, deps, encerrar);
    EXPECT_EQ(linhas,
              (std::vector<std::string>{
                  "atualização automática desligada: esta versão não tem a chave pública que assina as versões"}));
  }
  EXPECT_TRUE(sonos.empty());
  EXPECT_TRUE(sim.recebidos().empty());
  EXPECT_TRUE(aplicados.empty());
}

TEST(BackupRodando, OnlyARunningBackupHoldsTheUpdateBack) {
  struct Caso {
    std::string corpo;
    bool rodando;
  };
  // The value must be exactly the string "running": another case, a list holding it or an
  // unreadable body all count as no backup, and the update is not held back.
  const std::vector<Caso> casos = {
      {R"({"status":"ok","backup":"running","build":27})", true},
      {R"({"status":"ok","backup":"idle"})", false},
      {R"({"backup":"Running"})", false},
      {R"({"backup":["running"]})", false},
      {"não é JSON", false},
  };
  for (const Caso& c : casos) {
    testkit::StatusStandIn server(c.corpo);
    testkit::ScopedEnv addr("VELMARIN_STATUS_ADDR", server.addr());
    EXPECT_EQ(detail::backupRodando(), c.rodando) << c.corpo;
  }
  // Nobody listening: the update goes ahead.
  std::string livre;
  {
    // The server lives only inside this block, so its address was a real one but has no listener
    // by the time it is used.
    testkit::StatusStandIn server("{}");
    livre = server.addr();
  }
  testkit::ScopedEnv addr("VELMARIN_STATUS_ADDR", livre);
  EXPECT_FALSE(detail::backupRodando());
}

}  // namespace
}  // namespace velmarin::updater
