// Scheduled runs carried out for real: the run lifecycle packs a folder, uploads it to
// the portal simulator and records itself in the store the schedule loop reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agenda.h"
#include "fixture.h"

namespace velmarin::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentTest;
using testing::hoje;
using testing::kToken;

constexpr const char* kChaveRunReal = "5b0e8d2a-2222-4333-8444-555566667777";

// Prepares one routine under the same key in three places: the simulated portal, the store's table
// of portal routines and the local configuration. A pass can then start a real run and tests can
// check both ends.
class RunReal : public AgentTest {
 protected:
  // The base set-up goes first because it starts the simulator and opens the store that the
  // following steps use.
  void SetUp() override {
    AgentTest::SetUp();
    const std::string rotinaID = sim.addRotina(
        kToken, {.id = "", .chave = kChaveRunReal, .tipo = "zip_arquivos", .nome = "Documentos", .horario = "08:00"});
    // Links the local key to the id the simulator just returned; the pass reads RemoteID from
    // here, and without it the run would have no portal routine to report to.
    ASSERT_TRUE(db->ReplaceRotinas({{.Chave = kChaveRunReal,
                                     .Tipo = "zip_arquivos",
                                     .RemoteID = rotinaID,
                                     .Nome = "Documentos",
                                     .Horario = "08:00",
                                     .QuantidadeArquivos = 7,
                                     .RetencaoDias = 30,
                                     .Ativo = true}})
                    .has_value());
    std::filesystem::create_directories(dir / "origem");
    testkit::writeFile(dir / "origem" / "nota.txt", "conteúdo do backup\n");
    auto r = rotina(kChaveRunReal, "08:00");
    r.Nome = "Documentos";
    // The nested braces build {"itens":[{"tipo":"pasta","caminho":"..."}]}: a list holding one
    // object, not a bare object.
    r.ConfigJSON = nlohmann::json{{"itens", {{{"tipo", "pasta"}, {"caminho", (dir / "origem").string()}}}}}.dump();
    salvar({r});
  }

  // The pass with the real run.
  void passagemReal(base::SysTime agora, bool revisao) {
    verificar(base::Context::Background(), db, revisao, {.relogio = ticker.relogio(agora)});
  }

  // A failed read marks the test as failed and yields an empty list, so the callers' size
  // assertions stop before indexing.
  std::vector<store::Execucao> historico() {
    auto r = db->ListExecucoes(kChaveRunReal, 50);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<store::Execucao>{};
  }

  std::size_t pendentes() {
    auto r = db->RemotosPendentes();
    EXPECT_TRUE(r.has_value());
    return r ? r->size() : 0;
  }

  // Returns the texts logged for one run, or an empty list when the run cannot be read.
  std::vector<std::string> linhas(const std::string& id) {
    std::vector<std::string> out;
    if (auto e = db->Execucao(id)) {
      for (const auto& l : e->second) out.push_back(l.Texto);
    }
    return out;
  }

  bool contem(const std::vector<std::string>& linhas, const std::string& texto) {
    return std::ranges::find(linhas, texto) != linhas.end();
  }
};

TEST_F(RunReal, AtrasadaRodaUmaVezEChegaAoPortal) {
  // 08:05 is five minutes past the 08:00 due time, beyond the two-minute threshold for lateness,
  // hence the extra line expected in the run's log.
  passagemReal(hoje(8, 5), false);

  const auto runs = historico();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Origem, "agendada");
  EXPECT_EQ(runs[0].Status, "ok") << runs[0].Erro;
  EXPECT_TRUE(contem(linhas(runs[0].ID), "O horário 08:00 já passou e esta rotina ainda não tinha rodado hoje"));
  EXPECT_EQ(db->AgendaStatus(kChaveRunReal, testing::diaDeHoje()).value_or("?"), "ok");
  EXPECT_EQ(db->BackupState().value_or("?"), "idle");
  const auto exes = sim.execucoes();
  ASSERT_EQ(exes.size(), 1u);
  EXPECT_EQ(exes[0]["status"], "ok");
  ASSERT_EQ(sim.arquivos().size(), 1u);
  EXPECT_EQ(sim.arquivos()[0]["status"], "enviado");

  // Done for today, on clock and review passes alike.
  passagemReal(hoje(8, 5, 30), false);
  passagemReal(hoje(9, 0), true);
  EXPECT_EQ(historico().size(), 1u);
  EXPECT_EQ(sim.execucoes().size(), 1u);
}

TEST_F(RunReal, FalhaComPortalForaEAvisadaDepois) {
  // The catalogue refuses the confirmation and the portal is gone by the conclusion.
  sim.injectStatus("POST", "/arquivos/confirmar", 503, R"({"message":"Serviço indisponível."})");
  sim.injectStatus("POST", "/concluir", 503, "");
  // At exactly 08:00 the routine is already due, since 480 minutes is compared with 480.
  passagemReal(hoje(8, 0), false);

  auto runs = historico();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].Status, "falhou");
  const std::string erro = runs[0].Erro;
  EXPECT_EQ(sim.execucoes()[0]["status"], "em_andamento");
  // The unanswered conclusion stays queued locally while the portal still shows the run in
  // progress.
  EXPECT_EQ(pendentes(), 1u);

  // The next clock pass tells the portal, and does not repeat the failed run.
  sim.limparRecebidos();
  // It must be a clock pass: with today's mark at "falhou", a review pass would start a second
  // run.
  passagemReal(hoje(8, 0, 30), false);
  EXPECT_EQ(pendentes(), 0u);
  EXPECT_EQ(historico().size(), 1u);
  const auto exe = sim.execucoes()[0];
  EXPECT_EQ(exe["status"], "falhou");
  EXPECT_EQ(exe["mensagem"], erro);
  EXPECT_EQ(sim.arquivos()[0]["status"], "falhou");
  EXPECT_EQ(linhas(runs[0].ID).back(), "Painel avisado depois: falhou");
}

TEST_F(RunReal, AgendaRepeteAManualQueFalhouNaPrimeiraPassagem) {
  // At 07:30 the 08:00 schedule is not yet due (450 < 480), so a new run can come only from
  // repeating this failed manual one on a review pass.
  execucao("manual-1", kChaveRunReal, "manual", hoje(7, 0), store::kFalhou);
  marcar(kChaveRunReal, store::kFalhou);
  const base::Context ctx = base::Context::Background().withCancel();
  std::jthread loop([&] { Agenda(ctx, revisao, {.relogio = ticker.relogio(hoje(7, 30))}); });
  // The loop first looks for a tick after its opening pass, so this wait ends once the repeat is
  // done; cancelling earlier could cut it short.
  ASSERT_TRUE(testkit::waitFor([&] { return ticker.consultas() > 0; }, 30s));
  ctx.cancel();
  loop.join();

  const auto runs = historico();
  ASSERT_EQ(runs.size(), 2u);
  // Picks the run that was not seeded, whatever order the history comes in.
  const store::Execucao& repetida = runs[0].ID == "manual-1" ? runs[1] : runs[0];
  EXPECT_EQ(repetida.Origem, "manual");
  EXPECT_EQ(repetida.Status, "ok") << repetida.Erro;
  const auto texto = linhas(repetida.ID);
  ASSERT_GE(texto.size(), 2u);
  EXPECT_EQ(texto[0], "Início — Documentos (manual)");
  EXPECT_EQ(texto[1], "Repetindo a execução manual que falhou");
  EXPECT_EQ(db->AgendaStatus(kChaveRunReal, testing::diaDeHoje()).value_or("?"), "ok");
}

}  // namespace
}  // namespace velmarin::agent
