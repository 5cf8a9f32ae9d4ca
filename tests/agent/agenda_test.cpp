// The schedule loop: its lock, its first review pass, clock passes, review requests
// arriving while a pass runs, and its end with the context.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/agenda.h"
#include "fixture.h"
#include "platform/agenda.h"

namespace velmarin::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentTest;
using testing::hoje;

// Holds a run until the test lets it go.
class Portao {
 public:
  void esperar() {
    std::unique_lock lock(mu_);
    dentro_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return aberto_; });
  }
  bool dentro() {
    std::lock_guard lock(mu_);
    return dentro_;
  }
  void abrir() {
    std::lock_guard lock(mu_);
    aberto_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool dentro_ = false;
  bool aberto_ = false;
};

class AgendaLoop : public AgentTest {
 protected:
  void iniciar(base::SysTime agora) {
    loop_ = std::jthread([this, o = opcoes(agora)] { Agenda(ctx_, revisao, o); });
  }
  void parar() {
    ctx_.cancel();
    if (loop_.joinable()) loop_.join();
  }
  void TearDown() override { parar(); }

  // True once the loop is back in its wait, having looked for a tick after `consultas`.
  bool esperando(int consultas) {
    return testkit::waitFor([&] { return ticker.consultas() > consultas; }, 30s);
  }
  // Ticks and waits until the clock pass it started has ended.
  bool passagemDoRelogio() {
    ticker.tick();
    return testkit::waitFor([&] { return ticker.tickAtendido(); }, 30s);
  }

  base::Context ctx_ = base::Context::Background().withCancel();
  std::jthread loop_;
};

TEST_F(AgendaLoop, PrimeiraPassagemERevisaoEOsTicksNao) {
  salvar({rotina("r1", "08:00")});
  marcar("r1", store::kFalhou);  // failed this morning
  iniciar(hoje(9, 0));
  ASSERT_TRUE(testkit::waitFor([&] { return runs.total() == 1; }, 30s));
  EXPECT_EQ(runs.pedidos()[0].Motivo, "Repetindo a rotina automática que ficou pendente");
  // The clock is asked for its ticker once the first pass has ended.
  ASSERT_TRUE(esperando(0));
  EXPECT_EQ(ticker.periodo(), 30);

  // A clock pass does not repeat a failed scheduled run.
  ASSERT_TRUE(passagemDoRelogio());
  EXPECT_EQ(runs.total(), 1u);

  // A review request does, at once.
  (void)revisao.enviar();
  ASSERT_TRUE(testkit::waitFor([&] { return runs.total() == 2; }, 30s));
}

TEST_F(AgendaLoop, TicksRodamARotinaQuandoChegaAHora) {
  salvar({rotina("r1", "08:00")});
  runs.efeito = [&](const job::Request& r) {
    ASSERT_TRUE(db->MarcarDia(r.Rotina.Chave, testing::diaDeHoje(), store::kOk).has_value());
  };
  // The first pass finds the state "running" (a manual run in the panel); the next tick,
  // after the state left it, runs the routine.
  ASSERT_TRUE(db->SetBackupState(store::kRunning, "Manual\nIniciando").has_value());
  iniciar(hoje(8, 0));
  ASSERT_TRUE(esperando(0));
  EXPECT_EQ(runs.total(), 0u);
  ASSERT_TRUE(db->SetBackupState(store::kIdle, "").has_value());
  ASSERT_TRUE(passagemDoRelogio());
  ASSERT_EQ(runs.total(), 1u);
  EXPECT_EQ(runs.pedidos()[0].Origem, "agendada");
  EXPECT_FALSE(runs.pedidos()[0].Atraso);

  ASSERT_TRUE(passagemDoRelogio());
  EXPECT_EQ(runs.total(), 1u);
}

TEST_F(AgendaLoop, TresPedidosDuranteUmaRunLongaDaoUmaRevisao) {
  salvar({rotina("r1", "08:00")});
  Portao portao;
  std::atomic<int> consultasNoFim{-1};
  runs.efeito = [&](const job::Request& r) {
    if (runs.total() == 0) portao.esperar();  // the first run takes "an hour"
    ASSERT_TRUE(db->MarcarDia(r.Rotina.Chave, testing::diaDeHoje(), store::kFalhou).has_value());
    consultasNoFim = ticker.consultas();
  };
  iniciar(hoje(9, 0));
  ASSERT_TRUE(testkit::waitFor([&] { return portao.dentro(); }, 30s));
  (void)revisao.enviar();
  (void)revisao.enviar();
  (void)revisao.enviar();
  portao.abrir();

  // One review pass repeats the failed run; had a second request been kept, the loop
  // would have taken it before looking at its ticker again.
  ASSERT_TRUE(testkit::waitFor([&] { return runs.total() == 2; }, 30s));
  ASSERT_TRUE(esperando(consultasNoFim));
  EXPECT_EQ(runs.total(), 2u);
  EXPECT_EQ(runs.pedidos()[1].Motivo, "Repetindo a rotina automática que ficou pendente");
}

TEST_F(AgendaLoop, OutroProcessoComAAgendaNadaAcontece) {
  // This process takes the machine's schedule first, as another service process would.
  ASSERT_TRUE(platform::HoldAgenda());
  salvar({rotina("r1", "08:00")});
  const auto inicio = std::chrono::steady_clock::now();
  Agenda(ctx_, revisao, opcoes(hoje(9, 0)));  // returns at once although the context goes on
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  EXPECT_EQ(runs.total(), 0u);
  EXPECT_EQ(ticker.consultas(), 0);
}

TEST_F(AgendaLoop, SemBancoPossivelRetornaCalado) {
  // The data folder's place is taken by a file: no store can be opened.
  testkit::writeFile(dir / "programdata-arquivo", "x");
  testkit::ScopedEnv semPasta("ProgramData", (dir / "programdata-arquivo").string());
  Agenda(ctx_, revisao, opcoes(hoje(9, 0)));
  EXPECT_EQ(runs.total(), 0u);
}

TEST_F(AgendaLoop, OFimDoContextoEncerraOLaco) {
  iniciar(hoje(9, 0));
  ASSERT_TRUE(esperando(0));
  const auto inicio = std::chrono::steady_clock::now();
  parar();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
}

}  // namespace
}  // namespace velmarin::agent
