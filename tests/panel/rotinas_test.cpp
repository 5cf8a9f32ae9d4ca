// Saving the configuration step: every rule's message, the normalised detail as stored,
// sealed passwords that never come back, and the portal's catalogue.

#include "panel/rotinas.h"
#include "fixture.h"

namespace velmarin::paneltest {
namespace {

// Two tests rest on the upper case: the lower-case form of this key must count as a duplicate, and
// the key must be stored as written.
const std::string kChaveRotina = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
const std::string kChave2 = "6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";

// Valid as it stands, so a test that changes one member knows which rule answers.
Json zip(const std::string& chave = kChaveRotina, const std::string& nome = "Documentos") {
  return Json{{"chave", chave},
              {"tipo", "zip_arquivos"},
              {"nome", nome},
              {"horario", "07:00"},
              {"quantidade_arquivos", 7},
              {"retencao_dias", 30},
              {"ativo", true},
              {"config", Json{{"itens", Json::array({Json{{"tipo", "pasta"}, {"caminho", "/dados"}}})}}}};
}

// The values sit on the upper limits (23:59, 365 files, 3650 days). The detail has both
// caminho_banco and banco, so changing motor alone is enough to switch engines.
Json banco(const std::string& motor = "firebird") {
  return Json{{"chave", kChave2},
              {"tipo", "banco_dados"},
              {"nome", "ERP"},
              {"horario", "23:59"},
              {"quantidade_arquivos", 365},
              {"retencao_dias", 3650},
              {"ativo", true},
              {"motor", motor},
              {"config", Json{{"servidor", "db.local"},
                              {"porta", 3050},
                              {"caminho_banco", "/var/fb/ERP.FDB"},
                              {"banco", "erp"},
                              {"usuario", "SYSDBA"}}}};
}

std::string corpo(const Json& rotinas, const std::string& pasta = "/backups") {
  return Json{{"pasta_destino", pasta}, {"rotinas", rotinas}}.dump();
}

class Rotinas : public PanelTest {
 protected:
  // The base opens a panel while the vault is empty, and a session takes its token when it is
  // created, so the token is saved and the panel opened again. The record is cleared last so that
  // the tests count requests from zero.
  void SetUp() override {
    PanelTest::SetUp();
    ASSERT_TRUE(secret::Save(kTokenAceito));
    abrir();
    sim_.limparRecebidos();
  }
};

// Each case breaks the second of two routines, so a message with a number must say 2. A broken
// rule still answers with status 200, which json() checks; the refusal shows only in erro. No case
// stores anything, so they can share one store.
TEST_F(Rotinas, EveryBrokenRuleHasItsMessageAndNothingIsStoredOrSent) {
  struct Caso {
    std::string erro;
    std::function<void(Json&)> mudar;  // applied to the second routine of [zip, banco]
  };
  // Captured by value because the returned lambdas run later, in the loop, when the arguments are
  // gone.
  const auto set = [](const char* k, Json v) { return [k, v](Json& r) { r[k] = v; }; };
  const auto cfg = [](const char* k, Json v) { return [k, v](Json& r) { r["config"][k] = v; }; };
  // Numbers are tried just outside their range: 0 and 366 for 1 to 365, 0 and 65536 for the port.
  // A wrong JSON type is a different error from a wrong value: porta as text gives the general
  // configuration message, not the port's. The duplicate key differs from the first routine's only
  // in letter case.
  const Caso casos[] = {
      {"rotina 2: a chave é inválida", set("chave", "nao-e-uuid")},
      {"rotina 2: a chave é inválida", set("chave", "1b4e28ba2fa111d2883f0016d3cca427")},
      {"há duas rotinas com a mesma chave", set("chave", "1b4e28ba-2fa1-11d2-883f-0016d3cca427")},
      {"ERP: tipo de rotina inválido", set("tipo", "Banco_Dados")},
      {"rotina 2: tipo de rotina inválido",
       [](Json& r) {
         // Type and name are both bad. The type message wins over the name's, and the blank name
         // makes the prefix fall back to the position.
         r["tipo"] = "ftp";
         r["nome"] = "  ";
       }},
      {"informe o nome da rotina 2", set("nome", " \t")},
      {"ERP: horário inválido", set("horario", "7:00")},
      {"ERP: horário inválido", set("horario", "24:00")},
      {"ERP: horário inválido", set("horario", "12:60")},
      {"ERP: a quantidade de arquivos deve ficar entre 1 e 365", set("quantidade_arquivos", 0)},
      {"ERP: a quantidade de arquivos deve ficar entre 1 e 365", set("quantidade_arquivos", 366)},
      {"ERP: a retenção deve ficar entre 1 e 3650 dias", set("retencao_dias", 0)},
      {"ERP: a retenção deve ficar entre 1 e 3650 dias", set("retencao_dias", 3651)},
      {"ERP: configuração inválida", set("config", "texto")},
      {"ERP: configuração inválida", set("config", Json::array())},
      {"ERP: configuração inválida", cfg("porta", "3050")},
      {"ERP: configuração inválida", cfg("itens", Json::object())},
      {"ERP: informe o caminho do banco Firebird", cfg("caminho_banco", "  ")},
      {"ERP: informe o nome do banco Postgres",
       [](Json& r) {
         r["motor"] = "postgres";
         r["config"]["banco"] = "";
       }},
      {"ERP: escolha Firebird ou Postgres", set("motor", "mysql")},
      {"ERP: escolha Firebird ou Postgres", set("motor", "")},
      {"ERP: informe o servidor", cfg("servidor", " ")},
      {"ERP: porta inválida", cfg("porta", 0)},
      {"ERP: porta inválida", cfg("porta", 65536)},
      {"ERP: informe o usuário", cfg("usuario", "")},
      {"ERP: escolha ao menos um arquivo ou uma pasta para compactar",
       [](Json& r) {
         // The one entry has a blank path, so it counts as no item.
         r["tipo"] = "zip_arquivos";
         r["config"] = Json{{"itens", Json::array({Json{{"caminho", " "}}})}};
       }},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.erro);
    Json segunda = banco();
    segunda["senha"] = "segredo-digitado";
    c.mudar(segunda);
    const Json t = json("POST", "/api/configuracao", corpo(Json::array({zip(), segunda})));
    EXPECT_EQ(t["tela"], "config");
    EXPECT_EQ(t.value("erro", ""), c.erro);
    // The user's edits come back as posted, with the typed password counted as set.
    ASSERT_EQ(t["locais"].size(), 2u);
    EXPECT_EQ(t["locais"][1]["senha_definida"], true);
    EXPECT_FALSE(t["locais"][1].contains("senha"));
    // The fallback holds one element, so a failed read gives size 1 and fails the check instead of
    // passing for an empty store.
    EXPECT_EQ(db_->ListConfig().value_or(std::vector<store::ConfigLocal>{{}}).size(), 0u);
    EXPECT_TRUE(recebidos("PUT", "/configuracao").empty());
  }
}

// Unlike a broken rule, these get 400. Members of the wrong type are not converted: 7.5 is not
// rounded and 1 is not taken for true. chamar is used so that the raw body, newline included, can
// be compared.
TEST_F(Rotinas, AnUndecodableBodyIsRefusedWithTheConfigurationStep) {
  for (const std::string body : {"{", "[]", "null", R"({"rotinas":{}})", R"({"pasta_destino":1,"rotinas":[]})",
                                 R"({"rotinas":[{"quantidade_arquivos":"7"}]})", R"({"rotinas":[{"ativo":1}]})",
                                 R"({"rotinas":[{"quantidade_arquivos":7.5}]})"}) {
    const testhttp::Answer a = chamar("POST", "/api/configuracao", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "{\"tela\":\"config\",\"erro\":\"Configuração inválida.\"}\n") << body;
  }
}

TEST_F(Rotinas, ValuesAtTheLimitsAndLooseFormsPass) {
  Json r = banco(" Postgres ");
  // Blanks are trimmed and the seconds dropped, giving 07:00, whereas 7:00 without its leading
  // zero is refused.
  r["horario"] = " 07:00:00 ";
  r["chave"] = " " + kChave2 + " ";
  Json z = zip();
  z["quantidade_arquivos"] = 1;
  z["retencao_dias"] = 1;
  const Json t = json("POST", "/api/configuracao", corpo(Json::array({z, r})));
  EXPECT_EQ(t["tela"], "config");
  EXPECT_FALSE(t.contains("erro")) << t.dump();
  const auto locais = db_->ListConfig();
  ASSERT_TRUE(locais);
  ASSERT_EQ(locais->size(), 2u);
  EXPECT_EQ((*locais)[0].Chave, kChaveRotina) << "stored as written, upper case";
  EXPECT_EQ((*locais)[1].Chave, kChave2);
  EXPECT_EQ((*locais)[1].Horario, "07:00");
  EXPECT_EQ((*locais)[1].Motor, "postgres");
  // Compared as text, so member order counts too. The posted caminho_banco is gone because
  // Postgres does not use it.
  EXPECT_EQ((*locais)[1].ConfigJSON, R"({"servidor":"db.local","porta":3050,"banco":"erp","usuario":"SYSDBA"})");
}

TEST_F(Rotinas, DetailIsNormalisedToWhatTheRoutineUses) {
  struct Caso {
    std::string nome;
    Json rotina;
    std::string motor, detalhe;
  };
  Json zipRepetido = zip();
  zipRepetido["motor"] = "firebird";
  // Three of the seven entries remain. /a/x.TXT repeats /a/X.txt, as paths compare without regard
  // to case. Pasta with a capital is stored as arquivo, so it does not collide with the pasta
  // entry for the same /b; /B then repeats that one. The null and the empty path are skipped
  // without an error.
  zipRepetido["config"] = Json{
      {"servidor", "x"},
      {"itens", Json::array({Json{{"tipo", "arquivo"}, {"caminho", " /a/X.txt "}},
                             Json{{"tipo", "arquivo"}, {"caminho", "/a/x.TXT"}},
                             Json{{"tipo", "Pasta"}, {"caminho", "/b"}}, Json{{"tipo", "pasta"}, {"caminho", "/b"}},
                             Json{{"tipo", "pasta"}, {"caminho", "/B"}}, nullptr, Json{{"caminho", ""}}})}};
  Json firebird = banco();
  firebird["config"]["gbak"] = " /opt/fb/gbak ";
  firebird["config"]["pg_dump"] = "/usr/bin/pg_dump";
  firebird["config"]["desconhecido"] = true;
  // An active routine with an unknown engine is refused; an inactive one keeps the engine's name
  // but loses the detail it posted.
  Json inativa = banco("oracle");
  inativa["ativo"] = false;
  Json vazia = banco();
  vazia["ativo"] = false;
  // A null detail is accepted while inactive. The stored text then leaves out caminho_banco but
  // still writes servidor, porta and usuario, empty.
  vazia["config"] = nullptr;
  const Caso casos[] = {
      {"zip keeps only its items, once each", zipRepetido, "",
       R"({"servidor":"","porta":0,"usuario":"","itens":[{"tipo":"arquivo","caminho":"/a/X.txt"},)"
       R"({"tipo":"arquivo","caminho":"/b"},{"tipo":"pasta","caminho":"/b"}]})"},
      {"firebird drops the postgres members", firebird, "firebird",
       R"({"servidor":"db.local","porta":3050,"caminho_banco":"/var/fb/ERP.FDB","usuario":"SYSDBA","gbak":"/opt/fb/gbak"})"},
      {"inactive with another engine is kept with an empty detail", inativa, "oracle",
       R"({"servidor":"","porta":0,"usuario":""})"},
      {"inactive without detail", vazia, "firebird", R"({"servidor":"","porta":0,"usuario":""})"},
  };
  // A save replaces the stored list, so after each case the store holds just that case's routine.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const Json t = json("POST", "/api/configuracao", corpo(Json::array({c.rotina})));
    EXPECT_FALSE(t.contains("erro")) << t.dump();
    const auto locais = db_->ListConfig();
    ASSERT_TRUE(locais);
    ASSERT_EQ(locais->size(), 1u);
    EXPECT_EQ((*locais)[0].Motor, c.motor);
    EXPECT_EQ((*locais)[0].ConfigJSON, c.detalhe);
  }
}

TEST_F(Rotinas, PasswordsAreSealedKeptWhenLeftEmptyAndNeverSentOrAnswered) {
  Json b = banco();
  b["senha"] = "s3nh@-do-banco";
  Json z = zip();
  z["senha"] = "nao-vale-para-zip";
  Json t = json("POST", "/api/configuracao", corpo(Json::array({z, b})));
  ASSERT_FALSE(t.contains("erro")) << t.dump();
  auto locais = db_->ListConfig();
  ASSERT_TRUE(locais);
  ASSERT_EQ(locais->size(), 2u);
  EXPECT_TRUE((*locais)[0].Senha.empty()) << "a zip routine stores no password";
  auto aberta = secret::Unprotect((*locais)[1].Senha);
  ASSERT_TRUE(aberta);
  EXPECT_EQ(std::string(aberta->begin(), aberta->end()), "s3nh@-do-banco");
  EXPECT_EQ(t["locais"][1]["senha_definida"], true);
  EXPECT_EQ(t["locais"][0]["senha_definida"], false);

  // Saved again without typing it: the stored password stays.
  b.erase("senha");
  t = json("POST", "/api/configuracao", corpo(Json::array({z, b})));
  EXPECT_EQ(t["locais"][1]["senha_definida"], true);
  locais = db_->ListConfig();
  ASSERT_TRUE(locais);
  // 14 is the length of s3nh@-do-banco. If unsealing fails, the empty fallback has size 0 and the
  // check fails.
  EXPECT_EQ(secret::Unprotect((*locais)[1].Senha).value_or(secret::Bytes{}).size(), 14u);

  // The record goes back to SetUp, so it covers both saves. Searching for the start of each
  // password also catches a cut-off one.
  for (const auto& r : sim_.recebidos()) {
    EXPECT_EQ(r.body.find("s3nh@"), std::string::npos) << r.method << " " << r.path;
    EXPECT_EQ(r.body.find("nao-vale"), std::string::npos) << r.method << " " << r.path;
  }
  EXPECT_EQ(t.dump().find("s3nh@"), std::string::npos);
}

// The blanks around the folder show two treatments: the portal gets it untouched, the local store
// gets it trimmed.
TEST_F(Rotinas, ThePortalGetsTheCatalogueOnlyAndTheFolderAsPosted) {
  Json b = banco();
  b["senha"] = "x";
  const Json t = json("POST", "/api/configuracao", corpo(Json::array({zip(), b}), "  /backups  "));
  EXPECT_EQ(t["tela"], "config");
  const auto puts = recebidos("PUT", "/configuracao");
  ASSERT_EQ(puts.size(), 1u);
  const Json enviado = Json::parse(puts[0].body);
  EXPECT_EQ(enviado["pasta_destino"], "  /backups  ");
  ASSERT_EQ(enviado["rotinas"].size(), 2u);
  // The member list is exact and in order, so sending the portal anything more, such as config,
  // motor or a password, fails here.
  for (const Json& r : enviado["rotinas"]) {
    std::vector<std::string> membros;
    for (const auto& [k, v] : r.items()) membros.push_back(k);
    EXPECT_EQ(membros, (std::vector<std::string>{"chave", "tipo", "nome", "horario", "quantidade_arquivos",
                                                 "retencao_dias", "ativo"}));
  }
  EXPECT_EQ(db_->Pasta().value_or(""), "/backups");
  EXPECT_EQ(db_->RemoteID(kChave2).value_or("").empty(), false) << "the mirror follows the portal's answer";
}

// The local save does not depend on the portal: with a 422 on the PUT the page still gets status
// 200 and the saved routine, plus an erro whose text is only checked for being present.
TEST_F(Rotinas, APortalRefusalKeepsTheLocalSaveAndShowsTheMessage) {
  sim_.injectStatus(
      "PUT", "/configuracao", 422,
      R"({"message":"A pasta de destino é obrigatória.","errors":{"pasta_destino":["validation.required"]}})");
  const Json t = json("POST", "/api/configuracao", corpo(Json::array({zip()})));
  EXPECT_EQ(t["tela"], "config");
  EXPECT_FALSE(t.value("erro", "").empty());
  ASSERT_EQ(t["locais"].size(), 1u);
  EXPECT_EQ(t["locais"][0]["config"]["itens"][0]["caminho"], "/dados");
  EXPECT_EQ(db_->ListConfig().value_or(std::vector<store::ConfigLocal>{}).size(), 1u);
}

TEST_F(Rotinas, AnEmptyListDeletesEveryLocalRoutineAndSendsAnEmptyList) {
  // This save has to succeed, as it accounts for the first of the two PUTs counted below.
  ASSERT_FALSE(json("POST", "/api/configuracao", corpo(Json::array({zip(), banco()}))).contains("erro"));
  ASSERT_EQ(db_->ListConfig().value_or(std::vector<store::ConfigLocal>{}).size(), 2u);
  const Json t = json("POST", "/api/configuracao", corpo(Json::array()));
  EXPECT_FALSE(t.contains("erro")) << t.dump();
  EXPECT_EQ(db_->ListConfig().value_or(std::vector<store::ConfigLocal>{{}}).size(), 0u);
  const auto puts = recebidos("PUT", "/configuracao");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(Json::parse(puts[1].body)["rotinas"], Json::array());
}

// Rules on the detail wait until a routine is active: the same key and empty detail are posted
// twice and only ativo differs. Server, port and user are missing as well, so the answer also
// fixes the order, with the Firebird path reported first.
TEST_F(Rotinas, AnInactiveRoutineSavedEmptyFailsOnceSwitchedOn) {
  Json b = banco();
  b["ativo"] = false;
  b["config"] = Json::object();
  EXPECT_FALSE(json("POST", "/api/configuracao", corpo(Json::array({b}))).contains("erro"));
  b["ativo"] = true;
  EXPECT_EQ(json("POST", "/api/configuracao", corpo(Json::array({b}))).value("erro", ""),
            "ERP: informe o caminho do banco Firebird");
}

}  // namespace
}  // namespace velmarin::paneltest
