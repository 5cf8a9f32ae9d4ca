// Deferred portal notices against the portal simulator: executions whose conclusion did
// not reach the portal when their run ended are concluded on a later pass, or given up
// when the portal will never take them.

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agenda.h"
#include "agent/heartbeat.h"
#include "cloud/upload.h"
#include "fixture.h"
#include "platform/folders.h"

namespace velmarin::agent {
namespace {

using testing::AgentTest;
using testing::hoje;
using testing::kToken;

constexpr const char* kChaveAvisos = "3f2a0c1e-1111-4222-8333-444455556666";

class Avisos : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    rotinaID = sim.addRotina(
        kToken, {.id = "", .chave = kChaveAvisos, .tipo = "zip_arquivos", .nome = "Documentos", .horario = "02:00"});
  }

  struct NoPortal {
    std::string execucao;
    std::string arquivo;  // empty when the run did not get as far as the upload
  };

  // A local run that ended with `status` and `erro`, whose portal execution was opened
  // (and, with `comArquivo`, whose upload address was handed out; with `confirmado`,
  // whose file the portal then confirmed) but not concluded.
  NoPortal terminada(const std::string& id, const std::string& status, const std::string& erro, bool comArquivo,
                     bool confirmado = false) {
    const base::Context ctx = base::Context::Background();
    const cloud::Client portal = cloud::New(sim.portalURL(), "1.0.27");
    NoPortal np;
    auto exe = portal.AbrirExecucao(ctx, kToken, rotinaID);
    EXPECT_TRUE(exe.has_value()) << exe.error().text();
    if (!exe) return np;
    np.execucao = exe->id;
    if (comArquivo) {
      const std::string conteudo = "PK dez b.\n";  // the 10 bytes announced
      auto envio = portal.URLEnvio(ctx, kToken, rotinaID, np.execucao, "documentos.zip", 10);
      EXPECT_TRUE(envio.has_value()) << envio.error().text();
      if (envio) np.arquivo = envio->arquivo_id;
      if (envio && confirmado) {
        const std::filesystem::path arquivo = dir / "documentos.zip";
        testkit::writeFile(arquivo, conteudo);
        EXPECT_TRUE(cloud::EnviarArquivo(ctx, envio->url_envio, envio->cabecalhos, arquivo, {}));
        EXPECT_TRUE(portal.ConfirmarArquivo(ctx, kToken, np.arquivo, 10));
      }
    }
    EXPECT_TRUE(db->IniciarExecucao({.ID = id, .Chave = kChaveAvisos, .Nome = "Documentos", .Origem = "agendada"}));
    EXPECT_TRUE(db->LogExecucao(id, "02:00:00", "Início — Documentos (agendada)"));
    EXPECT_TRUE(db->GuardarRemoto(id, np.execucao, np.arquivo));
    if (confirmado) {
      EXPECT_TRUE(db->GuardarConfirmacao(id));
    }
    EXPECT_TRUE(db->FinalizarExecucao(id, status, erro));
    sim.limparRecebidos();
    return np;
  }

  bool pendente(const std::string& id) {
    auto lista = db->RemotosPendentes();
    EXPECT_TRUE(lista.has_value());
    return lista && std::ranges::any_of(*lista, [&](const store::RemotoPendente& p) { return p.ID == id; });
  }

  std::vector<std::string> linhas(const std::string& id) {
    std::vector<std::string> out;
    if (auto e = db->Execucao(id)) {
      for (const auto& l : e->second) out.push_back(l.Texto);
    }
    return out;
  }

  nlohmann::json registro(const nlohmann::json& lista, const std::string& id) {
    for (const auto& r : lista) {
      if (r["id"] == id) return r;
    }
    ADD_FAILURE() << "sem registro " << id << " em " << lista.dump();
    return nlohmann::json::object();
  }

  // Paths of the portal calls received since the last clean-up, without the base.
  std::vector<std::string> chamadas() {
    std::vector<std::string> out;
    const std::string prefixo = sim.portalURL().substr(sim.baseURL().size());
    for (const auto& r : sim.recebidos()) out.push_back(r.method + " " + r.path.substr(prefixo.size()));
    return out;
  }

  void rodada() { avisarPendentes(base::Context::Background(), *db, diario.sink()); }

  std::string rotinaID;
};

TEST_F(Avisos, FalhaComPortalForaEAvisadaNaPassagemSeguinte) {
  const NoPortal np = terminada("e1", "falhou", "enviar arquivo: API respondeu HTTP 503\n", true);
  sim.injectStatus("POST", "/concluir", 503, "");

  // No destination folder yet: a pass does nothing but the notices.
  ASSERT_TRUE(db->SetPasta("").has_value());
  passagem(hoje(9, 0), true);
  EXPECT_TRUE(pendente("e1"));
  EXPECT_EQ(registro(sim.execucoes(), np.execucao)["status"], "em_andamento");

  sim.limparRecebidos();
  passagem(hoje(9, 0, 30), false);
  EXPECT_FALSE(pendente("e1"));
  // The file's failure goes first, then the conclusion, both with the trimmed error text.
  EXPECT_EQ(chamadas(),
            (std::vector<std::string>{"POST /arquivos/falha", "POST /execucoes/" + np.execucao + "/concluir"}));
  const auto exe = registro(sim.execucoes(), np.execucao);
  EXPECT_EQ(exe["status"], "falhou");
  EXPECT_EQ(exe["mensagem"], "enviar arquivo: API respondeu HTTP 503");
  const auto arq = registro(sim.arquivos(), np.arquivo);
  EXPECT_EQ(arq["status"], "falhou");
  EXPECT_EQ(arq["mensagem_erro"], "enviar arquivo: API respondeu HTTP 503");
  ASSERT_FALSE(linhas("e1").empty());
  EXPECT_EQ(linhas("e1").back(), "Painel avisado depois: falhou");
  EXPECT_TRUE(runs.pedidos().empty());

  // Cleared: the next round sends nothing.
  sim.limparRecebidos();
  rodada();
  EXPECT_TRUE(chamadas().empty());
}

TEST_F(Avisos, OQueSeMandaParaCadaDesfecho) {
  struct Caso {
    const char* status;
    const char* erro;
    bool comArquivo;
    bool confirmado;
    const char* concluido;
    const char* mensagem;  // nullptr: none
    bool avisaArquivo;
  };
  const Caso casos[] = {
      {"ok", "", true, false, "ok", nullptr, false},
      {"falhou", "  \n", false, false, "falhou", "execução interrompida", false},
      {"falhou", "", true, false, "falhou", "execução interrompida", true},
      {"cancelada", "cancelada pelo usuário", true, false, "falhou", "cancelada pelo usuário", true},
      // Cancelled too late: the portal had already confirmed the file, which stays good.
      {"cancelada", "cancelada pelo usuário", true, true, "ok", nullptr, false},
  };
  int n = 0;
  for (const Caso& c : casos) {
    const std::string id = "e" + std::to_string(++n);
    const NoPortal np = terminada(id, c.status, c.erro, c.comArquivo, c.confirmado);
    rodada();
    SCOPED_TRACE(id);
    EXPECT_FALSE(pendente(id));
    const auto exe = registro(sim.execucoes(), np.execucao);
    EXPECT_EQ(exe["status"], c.concluido);
    EXPECT_EQ(exe["mensagem"], c.mensagem ? nlohmann::json(c.mensagem) : nlohmann::json());
    const auto feitas = chamadas();
    EXPECT_EQ(std::ranges::count(feitas, "POST /arquivos/falha"), c.avisaArquivo ? 1 : 0);
    EXPECT_EQ(linhas(id).back(), std::string("Painel avisado depois: ") + c.concluido);
  }
  EXPECT_TRUE(diario.todas().empty());
}

TEST_F(Avisos, RunInterrompidaLevaOTextoDoReparo) {
  const NoPortal np = terminada("e1", "em_andamento", "", false);
  ASSERT_TRUE(db->InterromperExecucoes().has_value());  // what the service start repairs
  rodada();
  EXPECT_EQ(registro(sim.execucoes(), np.execucao)["mensagem"], "execução interrompida (serviço ou PC desligado)");
}

TEST_F(Avisos, RunInterrompidaDepoisDaConfirmacaoConcluiOk) {
  // The process stopped between the portal's confirmation and the conclusion.
  const NoPortal np = terminada("e1", "em_andamento", "", true, true);
  ASSERT_TRUE(db->InterromperExecucoes().has_value());  // what the service start repairs
  auto repaired = db->Execucao("e1");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->first.Status, "ok");
  EXPECT_EQ(repaired->first.Erro, "");

  rodada();
  EXPECT_EQ(chamadas(), std::vector<std::string>{"POST /execucoes/" + np.execucao + "/concluir"});
  const auto exe = registro(sim.execucoes(), np.execucao);
  EXPECT_EQ(exe["status"], "ok");
  EXPECT_EQ(registro(sim.arquivos(), np.arquivo)["status"], "enviado");
  EXPECT_EQ(linhas("e1").back(), "Painel avisado depois: ok");
  EXPECT_FALSE(pendente("e1"));
}

TEST_F(Avisos, RecusaDoPortalDecideSeODesistePorStatus) {
  struct Caso {
    int status;
    bool fica;
  };
  const Caso casos[] = {{400, false}, {401, true},  {403, true}, {404, false}, {409, false}, {422, false},
                        {429, true},  {499, false}, {500, true}, {502, true},  {503, true}};
  int n = 0;
  for (const Caso& c : casos) {
    const std::string id = "e" + std::to_string(++n);
    const NoPortal np = terminada(id, "falhou", "deu ruim", false);
    sim.injectStatus("POST", "/execucoes/" + np.execucao + "/concluir", c.status, R"({"message":"recusado"})");
    const std::size_t antes = diario.todas().size();
    rodada();
    EXPECT_EQ(pendente(id), c.fica) << c.status;
    // Given up or kept, no line says the portal was told, and the service log says which.
    EXPECT_EQ(linhas(id).back(), "Início — Documentos (agendada)") << c.status;
    ASSERT_EQ(diario.todas().size(), antes + 1) << c.status;
    const std::string destino =
        c.fica ? "(tenta de novo na próxima passagem)" : "(recusado de vez, não será tentado de novo)";
    EXPECT_TRUE(diario.todas().back().starts_with("aviso da execução " + id + ": concluir no painel " + destino + ": "))
        << diario.todas().back();
    if (c.fica) {
      ASSERT_TRUE(db->RemotoConcluido(id).has_value());  // out of the next rows' way
    }
  }
}

TEST_F(Avisos, ExecucaoQueOPortalNaoConheceMaisESoLimpa) {
  ASSERT_TRUE(db->IniciarExecucao({.ID = "e1", .Chave = kChaveAvisos, .Nome = "Documentos", .Origem = "agendada"}));
  ASSERT_TRUE(db->GuardarRemoto("e1", "exe-apagada", "arq-apagado"));
  ASSERT_TRUE(db->FinalizarExecucao("e1", "falhou", "x"));
  rodada();
  EXPECT_FALSE(pendente("e1"));
  EXPECT_TRUE(linhas("e1").empty());
  // Never sent again.
  sim.limparRecebidos();
  rodada();
  EXPECT_TRUE(chamadas().empty());
}

TEST_F(Avisos, UmaFalhaNaoParaARodada) {
  const NoPortal primeira = terminada("e1", "falhou", "um", false);
  const NoPortal segunda = terminada("e2", "ok", "", false);
  sim.injectStatus("POST", "/execucoes/" + primeira.execucao + "/concluir", 503, "");
  rodada();
  EXPECT_TRUE(pendente("e1"));
  EXPECT_FALSE(pendente("e2"));
  EXPECT_EQ(registro(sim.execucoes(), segunda.execucao)["status"], "ok");
}

TEST_F(Avisos, SemPortalAoAlcanceFicaPendente) {
  terminada("e1", "falhou", "x", false);
  sim.stop();
  rodada();
  EXPECT_TRUE(pendente("e1"));
}

TEST_F(Avisos, SemTokenNadaEEnviadoEFicaPendente) {
  terminada("e1", "falhou", "x", true);
  std::filesystem::remove(platform::DataDir().value() / "token.dpapi");
  rodada();
  EXPECT_TRUE(pendente("e1"));
  EXPECT_TRUE(chamadas().empty());
}

}  // namespace
}  // namespace velmarin::agent
