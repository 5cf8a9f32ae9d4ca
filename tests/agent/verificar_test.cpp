// One schedule pass over a real store: which routines it hands to the run, in which
// order, with which request, and when it does nothing.

#include <gtest/gtest.h>

#include "agent/agenda.h"
#include "fixture.h"
#include "platform/folders.h"
#include "secret/vault.h"

namespace velmarin::agent {
namespace {

using testing::AgentTest;
using testing::Execucoes;
using testing::hoje;

using Verificar = AgentTest;

TEST_F(Verificar, AtrasoSoQuandoAPassagemVemDoisMinutosDepois) {
  struct Caso {
    base::SysTime agora;
    bool roda;
    bool atraso;
  };
  const Caso casos[] = {
      {hoje(7, 59, 59), false, false}, {hoje(8, 0, 0), true, false}, {hoje(8, 1, 59), true, false},
      {hoje(8, 2, 0), true, true},     {hoje(13, 0), true, true},
  };
  salvar({rotina("r1", "08:00")});
  for (const Caso& c : casos) {
    Execucoes runs;
    verificar(base::Context::Background(), db, false,
              {.relogio = ticker.relogio(c.agora), .executar = runs.executor()});
    ASSERT_EQ(runs.total(), c.roda ? 1u : 0u) << base::rfc3339Local(c.agora);
    if (c.roda) {
      EXPECT_EQ(runs.pedidos()[0].Atraso, c.atraso) << base::rfc3339Local(c.agora);
    }
  }
}

TEST_F(Verificar, PreencheOPedidoComOQueEstaGuardado) {
  auto senha = secret::Protect(std::vector<std::uint8_t>{'s', '3', 'c'});
  ASSERT_TRUE(senha.has_value());
  auto comSenha = rotina("r1", "08:00");
  comSenha.Senha = *senha;
  auto senhaEstragada = rotina("r2", "08:00");
  senhaEstragada.Senha = {1, 2, 3};
  salvar({comSenha, senhaEstragada});
  ASSERT_TRUE(db->ReplaceRotinas({{.Chave = "r1", .Tipo = "zip_arquivos", .RemoteID = "rot-9"}}).has_value());
  const std::string pasta = "  " + (dir / "destino").string() + " ";
  ASSERT_TRUE(db->SetPasta(pasta).has_value());

  passagem(hoje(8, 30), false);

  const auto pedidos = runs.pedidos();
  ASSERT_EQ(pedidos.size(), 2u);
  const job::Request& r = pedidos[0];
  EXPECT_EQ(r.Rotina, comSenha);
  EXPECT_EQ(r.Senha, "s3c");
  EXPECT_EQ(r.RemoteID, "rot-9");
  EXPECT_EQ(r.Token, testing::kToken);
  EXPECT_EQ(r.Pasta, pasta);  // as stored, untrimmed
  EXPECT_EQ(r.DB, db);
  ASSERT_NE(r.Cloud, nullptr);
  EXPECT_EQ(r.Cloud->BaseURL(), sim.portalURL());
  EXPECT_EQ(r.Origem, "agendada");
  EXPECT_EQ(r.Motivo, "");
  EXPECT_TRUE(r.Atraso);
  // A password that cannot be unprotected and a routine the portal does not know still run;
  // only the password is a failure worth a line, the run tells the user about the rest.
  EXPECT_EQ(pedidos[1].Senha, "");
  EXPECT_EQ(pedidos[1].RemoteID, "");
  EXPECT_EQ(diario.todas(),
            std::vector<std::string>{"agenda: ler a senha salva da rotina Rotina: dados protegidos inválidos"});
  // The run writes its own failures to the same log.
  r.Diario("execução x: teste");
  EXPECT_EQ(diario.todas().back(), "execução x: teste");
}

TEST_F(Verificar, TokenDanificadoViraUmaLinhaEORunRecebeTokenVazio) {
  testkit::writeFile(platform::DataDir().value() / "token.dpapi", "VMK1" + std::string(60, 'x'));
  salvar({rotina("r1", "08:00")});
  passagem(hoje(9, 0), false);
  ASSERT_EQ(runs.total(), 1u);
  EXPECT_EQ(runs.pedidos()[0].Token, "");
  EXPECT_EQ(diario.todas(),
            std::vector<std::string>{"agenda: ler token: dados protegidos por outra máquina ou danificados"});
}

TEST_F(Verificar, UmBancoQueFalhaEncurtaAPassagemComUmaLinhaPorFalha) {
  salvar({rotina("r1", "08:00")});
  db->Close();
  passagem(hoje(9, 0), false);
  EXPECT_EQ(runs.total(), 0u);
  EXPECT_EQ(diario.todas(), (std::vector<std::string>{"avisos pendentes: listar: banco local fechado",
                                                      "agenda: ler estado do backup: banco local fechado"}));
}

TEST_F(Verificar, SemTokenORunRecebeTokenVazio) {
  std::filesystem::remove(platform::DataDir().value() / "token.dpapi");
  salvar({rotina("r1", "08:00")});
  passagem(hoje(9, 0), false);
  ASSERT_EQ(runs.total(), 1u);
  EXPECT_EQ(runs.pedidos()[0].Token, "");
  EXPECT_TRUE(diario.todas().empty());  // no token saved yet is no failure
}

TEST_F(Verificar, ManualQueFalhouSoSeRepeteEmRevisao) {
  // Due only at 23:00; its manual run failed at 10:00. The key is stored in another case
  // in the history than in the configuration.
  salvar({rotina("Rot-A", "23:00"), rotina("rot-b", "24:00"), rotina("rot-c", "08:00", false)});
  execucao("e1", "rot-a", "manual", hoje(10, 0), store::kFalhou);
  execucao("e2", "rot-b", "manual", hoje(10, 1), store::kFalhou);
  execucao("e3", "rot-c", "manual", hoje(10, 2), store::kFalhou);
  marcar("Rot-A", store::kFalhou);

  passagem(hoje(10, 30), false);
  EXPECT_TRUE(runs.pedidos().empty());

  passagem(hoje(10, 30), true);
  const auto pedidos = runs.pedidos();
  // The inactive routine is not repeated; the one with an invalid time is.
  ASSERT_EQ(runs.chaves(), (std::vector<std::string>{"Rot-A", "rot-b"}));
  for (const auto& p : pedidos) {
    EXPECT_EQ(p.Origem, "manual");
    EXPECT_EQ(p.Motivo, "Repetindo a execução manual que falhou");
    EXPECT_FALSE(p.Atraso);
  }
}

TEST_F(Verificar, AgendadaQueFalhouSoSeRepeteEmRevisao) {
  salvar({rotina("r1", "08:00")});
  marcar("r1", store::kFalhou);

  passagem(hoje(9, 0), false);
  EXPECT_TRUE(runs.pedidos().empty());

  passagem(hoje(9, 0), true);
  ASSERT_EQ(runs.total(), 1u);
  EXPECT_EQ(runs.pedidos()[0].Origem, "agendada");
  EXPECT_EQ(runs.pedidos()[0].Motivo, "Repetindo a rotina automática que ficou pendente");
  EXPECT_TRUE(runs.pedidos()[0].Atraso);
}

TEST_F(Verificar, CanceladaHojeFicaQuietaAteAmanha) {
  salvar({rotina("r1", "08:00")});
  marcar("r1", store::kCancelada);
  passagem(hoje(9, 0), false);
  passagem(hoje(9, 0), true);
  EXPECT_TRUE(runs.pedidos().empty());
}

TEST_F(Verificar, MarcaDeOntemNaoImpede) {
  salvar({rotina("r1", "08:00")});
  ASSERT_TRUE(db->MarcarDia("r1", "2001-01-01", store::kOk).has_value());
  passagem(hoje(9, 0), false);
  EXPECT_EQ(runs.total(), 1u);
}

TEST_F(Verificar, RotinaInativaNuncaRoda) {
  salvar({rotina("r1", "08:00", false)});
  execucao("e1", "r1", "manual", hoje(7, 0), store::kFalhou);
  passagem(hoje(9, 0), false);
  passagem(hoje(9, 0), true);
  EXPECT_TRUE(runs.pedidos().empty());
}

TEST_F(Verificar, DuasDevidasRodamUmaAposAOutraNaOrdemGuardada) {
  // Stored order, not name order: "zeta" was saved first.
  salvar({rotina("zeta", "08:00"), rotina("alfa", "08:00"), rotina("tarde", "18:00")});
  std::vector<std::string> estadoAoComecar;
  runs.efeito = [&](const job::Request& r) {
    estadoAoComecar.push_back(db->BackupState().value_or("?"));
    // What the run lifecycle leaves behind.
    ASSERT_TRUE(db->MarcarDia(r.Rotina.Chave, testing::diaDeHoje(), store::kOk).has_value());
  };
  passagem(hoje(8, 0), false);
  EXPECT_EQ(runs.chaves(), (std::vector<std::string>{"zeta", "alfa"}));
  EXPECT_EQ(estadoAoComecar, (std::vector<std::string>{"idle", "idle"}));

  // Both ran today: later passes leave them alone.
  passagem(hoje(8, 0, 30), false);
  passagem(hoje(9, 0), true);
  EXPECT_EQ(runs.total(), 2u);
}

TEST_F(Verificar, EstadoRunningImpedeAteSair) {
  salvar({rotina("r1", "08:00")});
  ASSERT_TRUE(db->SetBackupState(store::kRunning, "Outra\nCompactando").has_value());
  passagem(hoje(9, 0), false);
  passagem(hoje(9, 0), true);
  EXPECT_TRUE(runs.pedidos().empty());

  ASSERT_TRUE(db->SetBackupState(store::kIdle, "").has_value());
  passagem(hoje(9, 0, 30), false);
  EXPECT_EQ(runs.total(), 1u);
}

TEST_F(Verificar, RunQueComecaNoOutroProcessoDuranteAPassagemParaOResto) {
  salvar({rotina("r1", "08:00"), rotina("r2", "08:00")});
  // While r1 runs, the panel starts a manual run: the state reads "running" afterwards.
  runs.efeito = [&](const job::Request&) {
    ASSERT_TRUE(db->SetBackupState(store::kRunning, "Manual\nIniciando").has_value());
  };
  passagem(hoje(9, 0), false);
  EXPECT_EQ(runs.chaves(), (std::vector<std::string>{"r1"}));
}

TEST_F(Verificar, ContextoEncerradoParaAPassagem) {
  salvar({rotina("r1", "08:00"), rotina("r2", "08:00")});
  const base::Context ctx = base::Context::Background().withCancel();
  Execucoes cancelando;
  cancelando.efeito = [&](const job::Request&) { ctx.cancel(); };
  verificar(ctx, db, false, {.relogio = ticker.relogio(hoje(9, 0)), .executar = cancelando.executor()});
  EXPECT_EQ(cancelando.chaves(), (std::vector<std::string>{"r1"}));

  // An ended context does nothing at all, not even the notices.
  verificar(ctx, db, false, opcoes(hoje(9, 0)));
  EXPECT_TRUE(runs.pedidos().empty());
  EXPECT_TRUE(sim.recebidos().empty());
}

TEST_F(Verificar, SemPastaDestinoNaoRoda) {
  salvar({rotina("r1", "08:00")});
  for (const char* pasta : {"", " \t "}) {
    ASSERT_TRUE(db->SetPasta(pasta).has_value());
    passagem(hoje(9, 0), true);
    EXPECT_TRUE(runs.pedidos().empty()) << '"' << pasta << '"';
  }
}

}  // namespace
}  // namespace velmarin::agent
