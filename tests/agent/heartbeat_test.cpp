// The heartbeat against the portal simulator: what it sends, and how the portal's
// refusals become the backup state.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/heartbeat.h"
#include "fixture.h"
#include "platform/folders.h"
#include "platform/host.h"

namespace velmarin::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentTest;
using testing::kToken;

class Heartbeat : public AgentTest {
 protected:
  std::pair<std::string, std::string> estado() { return db->backupState().value_or(std::pair{"?", "?"}); }
  void bater() { beat(base::Context::Background(), *db, diario.sink()); }
};

TEST_F(Heartbeat, MandaONomeDaMaquinaEAVersao) {
  bater();
  const auto hb = sim.heartbeats();
  ASSERT_EQ(hb.size(), 1u);
  // The name the kernel reports, read here without the code under test.
  std::string nome = testkit::readFile("/proc/sys/kernel/hostname");
  while (!nome.empty() && nome.back() == '\n') nome.pop_back();
  EXPECT_FALSE(nome.empty());
  EXPECT_EQ(platform::HostName(), nome);
  EXPECT_EQ(hb[0]["hostname"], nome);
  EXPECT_EQ(hb[0]["versao_agente"], "1.0.27");
  const auto recebido = sim.recebidos().at(0);
  EXPECT_EQ(recebido.headers.find("authorization")->second, std::string("Bearer ") + kToken);
}

TEST_F(Heartbeat, SemTokenNaoHaPedido) {
  std::filesystem::remove(platform::DataDir().value() / "token.dpapi");
  bater();
  EXPECT_TRUE(sim.recebidos().empty());
  EXPECT_EQ(estado(), (std::pair<std::string, std::string>{"idle", ""}));
  EXPECT_TRUE(diario.todas().empty());  // no token saved yet is no failure
}

TEST_F(Heartbeat, TokenOuChaveIlegivelViraUmaLinhaSemPedido) {
  const std::filesystem::path pasta = platform::DataDir().value();
  struct Caso {
    const char* nome;
    std::filesystem::path arquivo;
    std::string conteudo;
    std::string linha;
  };
  const Caso casos[] = {
      {"token danificado", pasta / "token.dpapi", "VMK1" + std::string(60, 'x'),
       "heartbeat: ler token: dados protegidos por outra máquina ou danificados"},
      {"chave da máquina danificada", pasta / "machine.key", "curta",
       "heartbeat: ler token: chave da máquina danificada: " + (pasta / "machine.key").string()},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_TRUE(secret::Save(kToken));
    const std::string antes = testkit::readFile(c.arquivo);
    testkit::writeFile(c.arquivo, c.conteudo);
    const std::size_t linhas = diario.todas().size();
    bater();
    EXPECT_TRUE(sim.recebidos().empty());
    ASSERT_EQ(diario.todas().size(), linhas + 1);
    EXPECT_EQ(diario.todas().back(), c.linha);
    testkit::writeFile(c.arquivo, antes);
  }
}

TEST_F(Heartbeat, RecusaDoPortalViraEstado) {
  struct Caso {
    const char* nome;
    std::function<void()> preparar;
    std::pair<std::string, std::string> estado;
  };
  const Caso casos[] = {
      {"token desconhecido", [&] { ASSERT_TRUE(secret::Save("tok-de-ninguem")); }, {"error", "token inválido"}},
      {"instalação desativada", [&] { sim.setAtiva(kToken, false); }, {"error", "instalação desativada"}},
      {"erro do portal", [&] { sim.injectStatus("POST", "/heartbeat", 500, ""); }, {"idle", ""}},
      {"validação",
       [&] { sim.injectStatus("POST", "/heartbeat", 422, R"({"message":"validation.required"})"); },
       {"idle", ""}},
      {"portal fora", [&] { sim.stop(); }, {"idle", ""}},
  };
  for (const Caso& c : casos) {
    // Each case on a fresh state and a portal that knows the token.
    ASSERT_TRUE(db->SetBackupState(store::kIdle, "").has_value());
    ASSERT_TRUE(secret::Save(kToken));
    sim.setAtiva(kToken, true);
    c.preparar();
    const std::size_t linhas = diario.todas().size();
    bater();
    EXPECT_EQ(estado(), c.estado) << c.nome;
    // Every refusal and transport failure is one line, and the token is never in it.
    ASSERT_EQ(diario.todas().size(), linhas + 1) << c.nome;
    EXPECT_TRUE(diario.todas().back().starts_with("heartbeat: ")) << diario.todas().back();
    EXPECT_EQ(diario.todas().back().find("tok-"), std::string::npos) << diario.todas().back();
  }
}

TEST_F(Heartbeat, SucessoDeixaOEstadoComoEsta) {
  ASSERT_TRUE(secret::Save("tok-de-ninguem"));
  bater();
  ASSERT_EQ(estado().second, "token inválido");

  // The token is fixed: the portal hears the beat, and the state set by the refusal stays
  // until a run or the panel sets another.
  ASSERT_TRUE(secret::Save(kToken));
  bater();
  EXPECT_EQ(sim.heartbeats().size(), 1u);
  EXPECT_EQ(estado(), (std::pair<std::string, std::string>{"error", "token inválido"}));

  ASSERT_TRUE(db->SetBackupState(store::kRunning, "Documentos\nCompactando").has_value());
  bater();
  EXPECT_EQ(estado(), (std::pair<std::string, std::string>{"running", "Documentos\nCompactando"}));
}

TEST_F(Heartbeat, LoopBateLogoECadaTick) {
  const base::Context ctx = base::Context::Background().withCancel();
  std::jthread loop([&] { Loop(ctx, *db, diario.sink(), ticker.relogio(testing::hoje(9, 0))); });
  ASSERT_TRUE(testkit::waitFor([&] { return sim.heartbeats().size() == 1; }, 30s));
  ASSERT_TRUE(testkit::waitFor([&] { return ticker.consultas() > 0; }, 30s));
  EXPECT_EQ(ticker.periodo(), 300);

  ticker.tick();
  ASSERT_TRUE(testkit::waitFor([&] { return ticker.tickAtendido(); }, 30s));
  EXPECT_EQ(sim.heartbeats().size(), 2u);

  const auto inicio = std::chrono::steady_clock::now();
  ctx.cancel();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  EXPECT_EQ(sim.heartbeats().size(), 2u);
  EXPECT_TRUE(diario.todas().empty());
}

TEST_F(Heartbeat, UmaParadaCortaOBatimentoEmCurso) {
  // The portal holds the beat far beyond the heartbeat's own 20-second limit.
  sim.injectDelay("POST", "/heartbeat", 60s);
  const base::Context ctx = base::Context::Background().withCancel();
  auto loop =
      std::async(std::launch::async, [&] { Loop(ctx, *db, diario.sink(), ticker.relogio(testing::hoje(9, 0))); });
  ASSERT_TRUE(testkit::waitFor([&] { return sim.recebidos().size() == 1; }, 30s));
  ctx.cancel();
  // Well below the beat's own limit: the stop, not the limit, ended it.
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(diario.todas().empty());  // a beat cut by a stop is no failure
}

}  // namespace
}  // namespace velmarin::agent
