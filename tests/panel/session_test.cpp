// Onboarding through the panel API: which step each state of token and portal gives,
// when the token reaches the vault, and the local mirrors refreshed on the way.

#include "fixture.h"

namespace velmarin::paneltest {
namespace {

// The two keys differ only in their last character, so a lookup that confused them would show in
// the tests that use both.
const std::string kChaveA = "0b7c1c9e-52a4-4c1e-9a51-2f3b8a1d0e01";
const std::string kChaveB = "0b7c1c9e-52a4-4c1e-9a51-2f3b8a1d0e02";

// The body is compared whole, trailing newline included, so an added "erro" or "empresa" member
// would fail here: having no token yet is a starting state, not an error.
TEST_F(PanelTest, WithoutATokenTheTokenStepIsAllThereIs) {
  const testhttp::Answer a = chamar("GET", "/api/session");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"tela\":\"token\"}\n");
}

TEST_F(PanelTest, AnEmptyOrUnreadableTokenPostIsRefused) {
  // The bodies cover an empty token, a missing one, text that is not JSON, a token of the wrong
  // type, and JSON that is not an object. Each must give the same 400 and the same message.
  for (const std::string body : {R"({"token":""})", R"({})", "token=abc", R"({"token":5})", "[]", "null"}) {
    const testhttp::Answer a = chamar("POST", "/api/token", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "{\"tela\":\"token\",\"erro\":\"Informe o token gerado no cadastro.\"}\n") << body;
  }
  // A refused post must also leave the session without a token, or a later acceptance would go to
  // the portal with it.
  EXPECT_EQ(session_->token(), "");
}

// The token takes two steps: the first post leaves it only in the session, and the acceptance,
// which is sent no token, uses that one and then writes it to the vault. Checking the vault after
// each step pins the order.
TEST_F(PanelTest, PendingCompanyIsAcceptedAndOnlyThenTheTokenIsKept) {
  Json t = json("POST", "/api/token", Json{{"token", kTokenPendente}}.dump());
  EXPECT_EQ(t["tela"], "aceite");
  EXPECT_EQ(t["empresa"]["nome"], "Pendente SA");
  EXPECT_EQ(t["empresa"]["aceito"], false);
  EXPECT_FALSE(t.contains("erro"));
  EXPECT_EQ(vault(), "") << "a token not yet accepted stays in memory";

  t = json("POST", "/api/aceitar");
  EXPECT_EQ(t["tela"], "config");
  EXPECT_EQ(t["empresa"]["aceito"], true);
  EXPECT_TRUE(t.contains("config"));
  EXPECT_EQ(vault(), kTokenPendente);
  // Exactly one acceptance may reach the portal, and its body identifies the agent version and the
  // machine.
  const auto aceites = recebidos("POST", "/aceitar");
  ASSERT_EQ(aceites.size(), 1u);
  const Json enviado = Json::parse(aceites[0].body);
  EXPECT_EQ(enviado["versao_agente"], "1.0.27");
  EXPECT_TRUE(enviado.contains("hostname"));

  // The next window starts from the vault and lands on the configuration at once.
  abrir();
  EXPECT_EQ(json("GET", "/api/session")["tela"], "config");
}

// For a company that has already accepted, the single post does both jobs: it reaches the
// configuration step and fills the vault, with no call to the acceptance route.
TEST_F(PanelTest, TokenOfAnAcceptedCompanyGoesStraightToConfigurationAndIsKept) {
  const Json t = json("POST", "/api/token", Json{{"token", kTokenAceito}}.dump());
  EXPECT_EQ(t["tela"], "config");
  EXPECT_EQ(t["empresa"]["nome"], "Demo Ltda");
  EXPECT_EQ(vault(), kTokenAceito);
}

TEST_F(PanelTest, RefusedTokenStaysInTheWindowOnlyAndTheVaultKeepsTheOldOne) {
  // The vault is filled before the window is reopened, so the session starts with a good token
  // that the unknown one then replaces in memory only.
  ASSERT_TRUE(secret::Save(kTokenAceito));
  abrir();
  Json t = json("POST", "/api/token", Json{{"token", "tok-desconhecido"}}.dump());
  EXPECT_EQ(t["tela"], "token");
  EXPECT_FALSE(t.value("erro", "").empty()) << t.dump();
  EXPECT_FALSE(t.contains("empresa"));
  EXPECT_EQ(vault(), kTokenAceito);
  EXPECT_EQ(session_->token(), "tok-desconhecido");

  // Accepting with it fails at the portal: the acceptance step, with the message and no company.
  t = json("POST", "/api/aceitar");
  EXPECT_EQ(t["tela"], "aceite");
  EXPECT_FALSE(t.value("erro", "").empty());
  EXPECT_FALSE(t.contains("empresa"));
  EXPECT_EQ(vault(), kTokenAceito);
}

TEST_F(PanelTest, AcceptingWithoutATokenAsksForIt) {
  const testhttp::Answer a = chamar("POST", "/api/aceitar", "{}");
  EXPECT_EQ(a.status, 200);
  // Unlike an empty token post, which gives 400, this answers 200 with the message inside the
  // token step. The request list below shows that the check comes before any call to the portal.
  EXPECT_EQ(a.body, "{\"tela\":\"token\",\"erro\":\"Cole o token antes de aceitar.\"}\n");
  EXPECT_TRUE(recebidos("POST", "/aceitar").empty());
}

// Each case breaks one portal call, and the step returned shows how far the sequence got. A failed
// company read leaves nothing known, so the token step returns. A failed configuration read comes
// after the company is known, so the acceptance step shows it. A failed file list still leaves the
// configuration step complete, with only the message added.
TEST_F(PanelTest, PortalFailuresBecomeTheMessageOfTheStepTheUserIsOn) {
  struct Caso {
    std::string nome, metodo, parte;
    std::string token;  // posted before the failing call
    std::string acao;   // "token" posts it, "aceitar" accepts after posting
    std::string tela;
    bool empresa, config;
  };
  const Caso casos[] = {
      {"company read", "GET", "/empresa", kTokenAceito, "token", "token", false, false},
      {"configuration read", "GET", "/configuracao", kTokenAceito, "token", "aceite", true, false},
      {"file list", "GET", "/arquivos", kTokenAceito, "token", "config", true, true},
      {"acceptance", "POST", "/aceitar", kTokenPendente, "aceitar", "aceite", false, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    abrir();
    sim_.injectStatus(c.metodo, c.parte, 500, R"({"message":"Falha interna do portal."})");
    Json t = json("POST", "/api/token", Json{{"token", c.token}}.dump());
    // In the acceptance case the post before this one succeeds, since only the acceptance call is
    // made to fail. Its answer is overwritten, so the checks below see the failed acceptance,
    // which carries no company.
    if (c.acao == "aceitar") t = json("POST", "/api/aceitar");
    EXPECT_EQ(t["tela"], c.tela);
    EXPECT_EQ(t.value("erro", ""), "Falha interna do portal.");
    EXPECT_EQ(t.contains("empresa"), c.empresa);
    EXPECT_EQ(t.contains("config"), c.config);
  }
}

TEST_F(PanelTest, UnreachablePortalGivesTheTokenStepAndLeavesTheVaultAlone) {
  ASSERT_TRUE(secret::Save(kTokenAceito));
  // The address is on this machine at port 1, where no portal answers, so the failure is one of
  // connection and not a reply with an error status.
  const cloud::Client morto = cloud::New("http://127.0.0.1:1/api/v1/integrations/backup", "1.0.27");
  abrir(morto);
  const Json t = json("GET", "/api/session");
  EXPECT_EQ(t["tela"], "token");
  // A message is the sign that the saved token was tried: with an empty vault the same request
  // gives the token step without one.
  EXPECT_FALSE(t.value("erro", "").empty());
  EXPECT_EQ(vault(), kTokenAceito);
}

TEST_F(PanelTest, ConfigurationStepRefreshesTheLocalFolderAndTheMirrorOfPortalRoutines) {
  portalsim::Empresa e = empresa("tok-com-pasta", true);
  e.pastaDestino = "/srv/backups";
  sim_.addEmpresa(e);
  portalsim::Rotina rotina;
  rotina.chave = kChaveA;
  rotina.tipo = "banco_dados";
  rotina.nome = "ERP";
  rotina.horario = "02:00";
  // The simulator chooses the identifier, so it is kept here to compare with the one mirrored
  // under the routine's key.
  const std::string id = sim_.addRotina("tok-com-pasta", rotina);
  const Json t = json("POST", "/api/token", Json{{"token", "tok-com-pasta"}}.dump());
  EXPECT_EQ(t["tela"], "config");
  // One post must bring the portal's folder to two places, the local store here and the running
  // session below.
  EXPECT_EQ(db_->Pasta().value_or(""), "/srv/backups");
  EXPECT_EQ(db_->RemoteID(kChaveA).value_or(""), id);
  EXPECT_EQ(session_->pasta(), "/srv/backups");
  // Never saved locally: the portal's active routine, preset to Firebird with an empty detail.
  ASSERT_EQ(t["locais"].size(), 1u);
  // The file count of 7 and the 30 days were not set above, so they are defaults. The engine and
  // the empty detail are filled in for display.
  EXPECT_EQ(t["locais"][0],
            Json::parse(R"({"chave":")" + kChaveA +
                        R"(","tipo":"banco_dados","nome":"ERP","horario":"02:00","quantidade_arquivos":7,)"
                        R"("retencao_dias":30,"ativo":true,"motor":"firebird","config":{},"senha_definida":false})"));
}

TEST_F(PanelTest, PortalRoutinesWithoutAnIdAreShownButNotMirrored) {
  cloud::ConfiguracaoData cfg;
  cfg.rotinas = {cloud::RotinaRemota{.id = "",
                                     .chave = kChaveA,
                                     .tipo = "zip_arquivos",
                                     .nome = "Sem id",
                                     .horario = "01:00",
                                     .quantidade_arquivos = 1,
                                     .retencao_dias = 1,
                                     .ativo = true},
                 cloud::RotinaRemota{.id = "r-2",
                                     .chave = kChaveB,
                                     .tipo = "zip_arquivos",
                                     .nome = "Com id",
                                     .horario = "01:00",
                                     .quantidade_arquivos = 1,
                                     .retencao_dias = 1,
                                     .ativo = true}};
  // The configuration is handed to the session directly, so the identifier can be left empty
  // without going through the simulator.
  session_->remember(cfg);
  EXPECT_FALSE(db_->RemoteID(kChaveA));
  EXPECT_EQ(db_->RemoteID(kChaveB).value_or(""), "r-2");
  // Both routines are still listed because the list is built from the configuration passed in, not
  // from the identifiers just mirrored.
  EXPECT_EQ(session_->locais(cfg).size(), 2u);
}

// Five portal routines and one local one give one result, not six: the local list replaces the
// portal's and is not merged with it.
TEST(Juntar, LocalRoutinesWinOverThePortalsOnesWhenThereAreAny) {
  std::vector<cloud::RotinaRemota> remotas;
  for (int i = 0; i < 5; ++i) {
    remotas.push_back(cloud::RotinaRemota{.id = "r" + std::to_string(i),
                                          .chave = "k" + std::to_string(i),
                                          .tipo = "zip_arquivos",
                                          .nome = "Portal",
                                          .horario = "01:00",
                                          .quantidade_arquivos = 1,
                                          .retencao_dias = 1,
                                          .ativo = true});
  }
  // This routine is inactive yet must still be shown, because the filter on active routines
  // applies only to the portal's. Its empty detail must come out as an empty object, and its
  // password bytes only as a true flag.
  const store::ConfigLocal local{.Chave = "local",
                                 .Tipo = "banco_dados",
                                 .Nome = "Local",
                                 .Horario = "03:00",
                                 .QuantidadeArquivos = 2,
                                 .RetencaoDias = 9,
                                 .Ativo = false,
                                 .Motor = "postgres",
                                 .ConfigJSON = "",
                                 .Senha = {1, 2, 3}};
  const std::vector<panel::rotinaTela> out = panel::juntar(remotas, {local});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json(out[0]), Json::parse(R"({"chave":"local","tipo":"banco_dados","nome":"Local","horario":"03:00",)"
                                      R"("quantidade_arquivos":2,"retencao_dias":9,"ativo":false,"motor":"postgres",)"
                                      R"("config":{},"senha_definida":true})"));
}

TEST(Juntar, WithoutLocalRoutinesOnlyActivePortalRoutinesWithAKeyAreShown) {
  const auto remota = [](std::string chave, std::string tipo, bool ativo) {
    return cloud::RotinaRemota{.id = "r-" + chave,
                               .chave = chave,
                               .tipo = std::move(tipo),
                               .nome = "n",
                               .horario = "01:00",
                               .quantidade_arquivos = 1,
                               .retencao_dias = 1,
                               .ativo = ativo};
  };
  // Of the four routines, the inactive one and the one with an empty key are dropped, and the
  // other two keep their order.
  const std::vector<panel::rotinaTela> out =
      panel::juntar({remota("zip", "zip_arquivos", true), remota("inativa", "zip_arquivos", false),
                     remota("", "zip_arquivos", true), remota("banco", "banco_dados", true)},
                    {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].chave, "zip");
  // A file routine has no engine, so the member is left out of the JSON altogether, while a
  // database routine from the portal is preset to Firebird.
  EXPECT_EQ(out[0].motor, "");
  EXPECT_FALSE(Json(out[0]).contains("motor"));
  EXPECT_EQ(out[1].chave, "banco");
  EXPECT_EQ(out[1].motor, "firebird");
}

}  // namespace
}  // namespace velmarin::paneltest
