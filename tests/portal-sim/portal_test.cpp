// The portal side of the simulator: who may call, what it validates and the
// shapes it answers, checked over real loopback HTTP.

#include <future>
#include <thread>

#include "fixture.h"

namespace velmarin::portalsim::testing {
namespace {

using nlohmann::json;

// These tests drive a running simulator over HTTP and compare the status, the JSON body and the
// state read back through sim. SimTest starts a new simulator for each test with one accepted
// company, kToken, and one routine, rotinaId, so the counts below start from a known state. chamar
// puts the portal prefix in front of the path and adds the bearer token. The delay tests work from
// several threads and use sim.recebidos() to learn that a request has arrived before they stop the
// simulator or release it.
TEST_F(SimTest, RefusesCallersByTokenAndInstallationState) {
  // Accepted but inactive, so the 403 answers can come from the inactive state alone. pendente is
  // the reverse: nothing sets aceita, and it is expected to be treated as not accepted.
  Empresa desativada;
  desativada.token = "tok-desativada";
  desativada.aceita = true;
  desativada.ativa = false;
  sim.addEmpresa(desativada);
  Empresa pendente;
  pendente.token = "tok-pendente";
  sim.addEmpresa(pendente);

  struct Caso {
    const char* nome;
    std::string method, path, token;
    int status;
    const char* codigo;  // nullptr: a success
  };
  // The two kinds of refusal differ in reach: an inactive company is turned away even from
  // /empresa, while one that has not accepted can still read /empresa and gets 409 elsewhere.
  const Caso casos[] = {
      {"sem token", "GET", "/empresa", "", 401, "nao_autenticado"},
      {"token desconhecido", "GET", "/configuracao", "tok-outro", 401, "token_invalido"},
      {"instalação desativada", "POST", "/heartbeat", "tok-desativada", 403, "instalacao_desativada"},
      {"desativada também na empresa", "GET", "/empresa", "tok-desativada", 403, "instalacao_desativada"},
      {"não aceita: configuração", "GET", "/configuracao", "tok-pendente", 409, "instalacao_nao_aceita"},
      {"não aceita: execução", "POST", "/execucoes", "tok-pendente", 409, "instalacao_nao_aceita"},
      {"não aceita: empresa responde", "GET", "/empresa", "tok-pendente", 200, nullptr},
      {"rota desconhecida", "GET", "/nada", kToken, 404, "nao_encontrado"},
      {"método errado", "DELETE", "/heartbeat", kToken, 405, "metodo_nao_permitido"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // "{}" would fail the heartbeat's own validation with 422 for the missing version. The 403
    // expected for the inactive company therefore also shows that the token's state is checked
    // before the body.
    auto r = chamar(c.method, c.path, c.token, "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.codigo == nullptr) continue;
    // Fatal on purpose: indexing "erro" in a body that is not a JSON object would throw instead of
    // showing what came back.
    ASSERT_TRUE(r.json.contains("erro")) << r.body;
    EXPECT_EQ(r.json["erro"]["codigo"], c.codigo);
    EXPECT_FALSE(r.json["erro"]["mensagem"].get<std::string>().empty());
  }

  // The same token works again on the next request, with no new acceptance.
  sim.setAtiva("tok-desativada", true);
  EXPECT_EQ(chamar("GET", "/empresa", "tok-desativada").status, 200);
}

TEST_F(SimTest, AcceptanceRecordsTheInstallationAndOpensTheOtherRoutes) {
  Empresa nova;
  nova.token = "tok-nova";
  nova.nome = "Oficina Dois Irmãos";
  nova.cnpj = "98765432000110";
  sim.addEmpresa(nova);

  auto antes = chamar("GET", "/empresa", "tok-nova");
  ASSERT_EQ(antes.status, 200);
  EXPECT_EQ(antes.json["data"]["aceito"], false);
  EXPECT_TRUE(antes.json["data"]["aceito_em"].is_null());
  // The 14 digits are grouped 2-3-3-4-2: 98765432000110 becomes 98.765.432/0001-10.
  EXPECT_EQ(antes.json["data"]["cnpj_formatado"], "98.765.432/0001-10");

  auto aceite = chamar("POST", "/aceitar", "tok-nova", R"({"hostname":"PC-CAIXA","versao_agente":"1.0.27"})");
  ASSERT_EQ(aceite.status, 200) << aceite.body;
  EXPECT_EQ(aceite.json["data"]["instalacao"]["hostname"], "PC-CAIXA");
  EXPECT_EQ(aceite.json["data"]["instalacao"]["versao_agente"], "1.0.27");
  EXPECT_TRUE(aceite.json["data"]["instalacao"]["aceito_em"].is_string());
  EXPECT_TRUE(aceite.json["data"]["cliente"]["id"].is_number_integer());

  // The two sides of the change: /empresa now reports the acceptance, and /configuracao, which
  // answers 409 to a company that has not accepted, lets this one in.
  EXPECT_EQ(chamar("GET", "/empresa", "tok-nova").json["data"]["aceito"], true);
  EXPECT_EQ(chamar("GET", "/configuracao", "tok-nova").status, 200);

  // An empty host name is accepted (the agent sends one when the lookup fails); a missing version is not.
  EXPECT_EQ(chamar("POST", "/heartbeat", "tok-nova", R"({"hostname":"","versao_agente":"1.0.27"})").status, 200);
  auto semVersao = chamar("POST", "/heartbeat", "tok-nova", R"({"hostname":"PC"})");
  EXPECT_EQ(semVersao.status, 422);
  EXPECT_EQ(semVersao.json["errors"]["versao_agente"], json::array({"validation.required"}));
  // One of the two beats was refused with 422, so a count of one shows that a beat is recorded
  // after validation, not on arrival.
  ASSERT_EQ(sim.heartbeats().size(), 1u);
  EXPECT_EQ(sim.heartbeats()[0]["versao_agente"], "1.0.27");
}

// A routine that passes validation, so a test can spoil one member and know where the error comes
// from. It carries the fixture's kChave, so saving it matches the routine already stored instead
// of adding another.
json rotinaValida() {
  return {{"chave", kChave},          {"tipo", "zip_arquivos"}, {"nome", "Documentos"}, {"horario", "02:00"},
          {"quantidade_arquivos", 7}, {"retencao_dias", 30},    {"ativo", true}};
}

TEST_F(SimTest, ConfigurationValidationAnswersTheDottedFieldAndRule) {
  struct Caso {
    const char* campo;
    json valor;  // null: member removed
    const char* chave;
    const char* regra;
  };
  // Values are not coerced: "7" is no integer and "sim" no boolean. A name of blanks counts as
  // missing, and times need two digits for the hour and no seconds. With 7 accepted and 366 over
  // the maximum, the limit for quantidade_arquivos lies somewhere from 7 to 365.
  const Caso casos[] = {
      {"nome", "   ", "rotinas.0.nome", "validation.required"},
      {"nome", nullptr, "rotinas.0.nome", "validation.required"},
      {"horario", "7:00", "rotinas.0.horario", "validation.date_format"},
      {"horario", "24:00", "rotinas.0.horario", "validation.date_format"},
      {"horario", "07:00:00", "rotinas.0.horario", "validation.date_format"},
      {"quantidade_arquivos", 0, "rotinas.0.quantidade_arquivos", "validation.min.numeric"},
      {"quantidade_arquivos", 366, "rotinas.0.quantidade_arquivos", "validation.max.numeric"},
      {"quantidade_arquivos", "7", "rotinas.0.quantidade_arquivos", "validation.integer"},
      {"retencao_dias", 3651, "rotinas.0.retencao_dias", "validation.max.numeric"},
      {"chave", "nao-e-uuid", "rotinas.0.chave", "validation.uuid"},
      {"tipo", "backup_nuvem", "rotinas.0.tipo", "validation.in"},
      {"ativo", "sim", "rotinas.0.ativo", "validation.boolean"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.campo) + " = " + c.valor.dump());
    json rotina = rotinaValida();
    // A nullptr in the table becomes a JSON null, which here means "leave the member out". The
    // table therefore cannot express sending an explicit null.
    if (c.valor.is_null()) {
      rotina.erase(c.campo);
    } else {
      rotina[c.campo] = c.valor;
    }
    // The inner braces around rotina make a one-element array, hence the index 0 in the expected
    // field names.
    auto r =
        chamar("PUT", "/configuracao", kToken, json{{"pasta_destino", "D:\\Backup"}, {"rotinas", {rotina}}}.dump());
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["message"], c.regra);
    // Comparing the whole object also proves that one bad member gives one entry with one rule.
    // For horario "7:00" that is {"rotinas.0.horario": ["validation.date_format"]}.
    EXPECT_EQ(r.json["errors"], json({{c.chave, {c.regra}}}));
  }
}

TEST_F(SimTest, ConfigurationValidationReportsEveryFailureAndChangesNothing) {
  // Keys are compared without regard to letter case, so this counts as a duplicate. The error is
  // put on the second occurrence, rotinas.1, not on the first.
  json copia = rotinaValida();
  copia["chave"] = "3F2A0C1E-1111-4222-8333-444455556666";  // the same key in other letter case
  auto r =
      chamar("PUT", "/configuracao", kToken, json{{"pasta_destino", ""}, {"rotinas", {rotinaValida(), copia}}}.dump());
  ASSERT_EQ(r.status, 422) << r.body;
  // The message is the rule of the first failure plus a count of the others: two failures give
  // "and 1 more error".
  EXPECT_EQ(r.json["message"], "validation.required (and 1 more error)");
  EXPECT_EQ(r.json["errors"],
            json({{"pasta_destino", {"validation.required"}}, {"rotinas.1.chave", {"validation.distinct"}}}));

  // An empty object is not taken for an empty list, although an empty list is itself valid.
  auto semLista = chamar("PUT", "/configuracao", kToken, R"({"pasta_destino":"D:\\B","rotinas":{}})");
  EXPECT_EQ(semLista.json["errors"], json({{"rotinas", {"validation.array"}}}));

  // A body that does not say it is JSON is not read: every member counts as absent.
  auto texto = chamar("PUT", "/configuracao", kToken,
                      json{{"pasta_destino", "D:\\B"}, {"rotinas", json::array()}}.dump(), "text/plain");
  EXPECT_EQ(texto.status, 422);
  // Broken JSON under a JSON content type is a 400, unlike the 422 for a body that was not read at
  // all.
  EXPECT_EQ(chamar("PUT", "/configuracao", kToken, "{nao json", "application/json").status, 400);

  // The text/plain body above held an empty routine list, which would have removed this routine
  // had it been read. Finding it with its old id shows that none of the four refused saves was
  // applied, even in part.
  ASSERT_EQ(sim.rotinas(kToken).size(), 1u);
  EXPECT_EQ(sim.rotinas(kToken)[0]["id"], rotinaId);
}

TEST_F(SimTest, SavingKeepsPortalIdsByKeyAndDropsRoutinesLeftOut) {
  json mesma = rotinaValida();
  // The fixture's key in capitals still finds the stored routine, so its id must survive the save,
  // while the name is replaced and stored without the outer blanks.
  mesma["chave"] = "3F2A0C1E-1111-4222-8333-444455556666";
  mesma["nome"] = "  Documentos do caixa  ";
  json nova = rotinaValida();
  // A key the portal does not know yet, so this entry gets an id of its own.
  nova["chave"] = "0b7c5a9e-aaaa-4bbb-8ccc-dddddddddddd";
  nova["tipo"] = "banco_dados";
  auto r =
      chamar("PUT", "/configuracao", kToken, json{{"pasta_destino", "D:\\Backup"}, {"rotinas", {mesma, nova}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json["mensagem"].get<std::string>().empty());
  // A reference into r.json, valid as long as r is neither changed nor destroyed.
  const json& rotinas = r.json["data"]["rotinas"];
  ASSERT_EQ(rotinas.size(), 2u);
  EXPECT_EQ(rotinas[0]["id"], rotinaId);
  EXPECT_EQ(rotinas[0]["nome"], "Documentos do caixa");
  EXPECT_NE(rotinas[1]["id"], rotinaId);
  EXPECT_EQ(r.json["data"]["instalacao"]["pasta_destino"], "D:\\Backup");
  // The folder belongs to the installation, so the other route must show the same value.
  EXPECT_EQ(chamar("GET", "/empresa").json["data"]["pasta_destino"], "D:\\Backup");

  // An empty list is a valid save that removes the routines; it is not read as "no change".
  auto vazia = chamar("PUT", "/configuracao", kToken, R"({"pasta_destino":"D:\\Backup","rotinas":[]})");
  ASSERT_EQ(vazia.status, 200);
  EXPECT_TRUE(sim.rotinas(kToken).empty());
}

TEST_F(SimTest, ExecutionsAreConcludedOnceAndOnlyByTheirCompany) {
  const std::string exe = abrirExecucao();
  EXPECT_EQ(chamar("POST", "/execucoes", kToken, R"({"rotina_id":"rot-nenhuma"})").json["errors"],
            json({{"rotina_id", {"validation.exists"}}}));

  // Accepted and active, so the refusal below can only be about who owns the execution.
  Empresa outra;
  outra.token = "tok-outra";
  outra.aceita = true;
  sim.addEmpresa(outra);
  const std::string concluir = "/execucoes/" + exe + "/concluir";
  // Another company's execution is answered as not found, not as forbidden. This has to run while
  // the execution is still open, since a concluded one has a refusal of its own, 409.
  EXPECT_EQ(chamar("POST", concluir, "tok-outra", R"({"status":"ok","mensagem":""})").status, 404);

  // A failure needs a reason. An empty mensagem is accepted with status "ok", as the upload
  // address test does, but not with "falhou".
  auto semMotivo = chamar("POST", concluir, kToken, R"({"status":"falhou","mensagem":""})");
  EXPECT_EQ(semMotivo.status, 422);
  EXPECT_EQ(chamar("POST", concluir, kToken, R"({"status":"talvez","mensagem":""})").json["errors"],
            json({{"status", {"validation.in"}}}));

  // Succeeds because the refused attempts above left the execution open.
  auto ok = chamar("POST", concluir, kToken, R"({"mensagem":"cancelada pelo usuário","status":"falhou"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["data"]["id"], exe);
  EXPECT_EQ(ok.json["data"]["status"], "falhou");
  // A second conclusion is refused even with a different status, and the record read next must
  // still hold the first one.
  EXPECT_EQ(chamar("POST", concluir, kToken, R"({"status":"ok","mensagem":""})").status, 409);

  const json registro = sim.execucoes().at(0);
  EXPECT_EQ(registro["status"], "falhou");
  EXPECT_EQ(registro["mensagem"], "cancelada pelo usuário");
  EXPECT_EQ(registro["rotina_id"], rotinaId);
  EXPECT_TRUE(registro["concluido_em"].is_string());
}

TEST_F(SimTest, UploadAddressRequestIsValidatedAgainstTheExecution) {
  const std::string exe = abrirExecucao();
  auto pedir = [&](json corpo) { return chamar("POST", "/arquivos/url-envio", kToken, corpo.dump()); };
  // The valid request. The variants below copy it and change one member, so each expected error
  // has one cause.
  const json base{{"caminho_relativo", "b.zip"},
                  {"execucao_id", exe},
                  {"nome", "b.zip"},
                  {"rotina_id", rotinaId},
                  {"tamanho_bytes", 5}};

  // The size must be a JSON number; digits in a string are not converted.
  json comoTexto = base;
  comoTexto["tamanho_bytes"] = "5";
  EXPECT_EQ(pedir(comoTexto).json["errors"], json({{"tamanho_bytes", {"validation.integer"}}}));
  json outraExecucao = base;
  outraExecucao["execucao_id"] = "exe-999";
  EXPECT_EQ(pedir(outraExecucao).json["errors"], json({{"execucao_id", {"validation.exists"}}}));
  json semCaminho = base;
  semCaminho.erase("caminho_relativo");
  EXPECT_EQ(pedir(semCaminho).json["errors"], json({{"caminho_relativo", {"validation.required"}}}));

  auto envio = pedir(base);
  ASSERT_EQ(envio.status, 201) << envio.body;
  const json& d = envio.json["data"];
  EXPECT_EQ(d["metodo"], "PUT");
  EXPECT_EQ(d["cabecalhos"]["Content-Type"], "application/zip");
  // SimTest::alvo cuts the address at the length of baseURL(), so it depends on this prefix.
  EXPECT_TRUE(d["url_envio"].get<std::string>().starts_with(sim.baseURL() + "/r2/"));
  // Asking for an address already ties the file to its execution, before a byte is uploaded.
  EXPECT_EQ(sim.execucoes().at(0)["arquivo_id"], d["arquivo_id"]);

  ASSERT_EQ(chamar("POST", "/execucoes/" + exe + "/concluir", kToken, R"({"status":"ok","mensagem":""})").status, 200);
  // The same body got 201 before the conclusion, so the execution's state is what refuses it now.
  EXPECT_EQ(pedir(base).status, 409);  // a concluded execution takes no more files
}

TEST_F(SimTest, QuotaRefusesAnUploadThatWouldNotFit) {
  Empresa pequena;
  pequena.token = "tok-pequena";
  pequena.aceita = true;
  // A quota of 100 with nothing stored, against an announced size of 101: one byte too many. The
  // check uses the announced size, before the upload.
  pequena.cotaBytes = 100;
  sim.addEmpresa(pequena);
  Rotina r;
  r.chave = kChave;
  r.tipo = "zip_arquivos";
  r.nome = "Docs";
  const std::string rotina = sim.addRotina("tok-pequena", r);
  // auto copies the id out of the temporary answer; a reference here would dangle after this
  // statement.
  auto exe = chamar("POST", "/execucoes", "tok-pequena", json{{"rotina_id", rotina}}.dump()).json["data"]["id"];
  auto r422 = chamar("POST", "/arquivos/url-envio", "tok-pequena",
                     json{{"caminho_relativo", "b.zip"},
                          {"execucao_id", exe},
                          {"nome", "b.zip"},
                          {"rotina_id", rotina},
                          {"tamanho_bytes", 101}}
                         .dump());
  EXPECT_EQ(r422.status, 422);
  EXPECT_TRUE(r422.json["message"].is_string());
  // Validation failures carry a rule name as their message. The quota refusal has the same 422
  // status but must carry text of another kind.
  EXPECT_FALSE(r422.json["message"].get<std::string>().starts_with("validation."));
}

TEST_F(SimTest, CatalogueIsPagedNewestFirst) {
  const std::string exe = abrirExecucao();
  // The files are only announced, never sent, and still enter the catalogue.
  for (int i = 1; i <= 30; ++i) pedirEnvio(exe, 10, "f" + std::to_string(i) + ".zip");

  auto pagina2 = chamar("GET", "/arquivos?page=2&per_page=25");
  ASSERT_EQ(pagina2.status, 200);
  // 30 files at 25 a page make two pages. Page 1 holds f30 down to f6, which leaves the five files
  // f5 to f1 for page 2.
  EXPECT_EQ(pagina2.json["meta"], json({{"pagina_atual", 2}, {"ultima_pagina", 2}, {"por_pagina", 25}, {"total", 30}}));
  ASSERT_EQ(pagina2.json["data"].size(), 5u);
  EXPECT_EQ(pagina2.json["data"][0]["nome"], "f5.zip");
  EXPECT_EQ(pagina2.json["data"][4]["nome"], "f1.zip");

  auto padrao = chamar("GET", "/arquivos");
  // Without per_page the page size is 15.
  EXPECT_EQ(padrao.json["meta"]["por_pagina"], 15);
  EXPECT_EQ(padrao.json["data"][0]["nome"], "f30.zip");
  const json& f = padrao.json["data"][0];
  // Nothing was uploaded, so the file is pending, cannot be downloaded and has no sending time.
  EXPECT_EQ(f["status"], "pendente");
  EXPECT_EQ(f["baixavel"], false);
  EXPECT_TRUE(f["enviado_em"].is_null());
  // The listing gives the routine's name here, not its id.
  EXPECT_EQ(f["rotina"], "Documentos");
  EXPECT_EQ(f["chave"], kChave);
}

TEST_F(SimTest, InjectedStatusAnswersMatchingRequestsThenStops) {
  sim.injectStatus("POST", "/heartbeat", 503, "<html><body>Bad gateway</body></html>", 2);
  // No count is given, and the fault covers a single request: the second GET on /arquivos below
  // gets 200.
  sim.injectStatus("GET", "/arquivos", 429, R"({"message":"Too Many Attempts."})");
  const std::string hb = R"({"hostname":"PC","versao_agente":"1.0.27"})";

  EXPECT_EQ(chamar("GET", "/empresa").status, 200);  // other paths untouched
  auto primeira = chamar("POST", "/heartbeat", kToken, hb);
  EXPECT_EQ(primeira.status, 503);
  EXPECT_EQ(primeira.body, "<html><body>Bad gateway</body></html>");
  // injectStatus is given no content type: the HTML body goes out as text/html, the JSON one below
  // as application/json.
  EXPECT_TRUE(primeira.contentType.starts_with("text/html"));
  EXPECT_EQ(chamar("POST", "/heartbeat", kToken, hb).status, 503);
  // The count of 2 is used up, so the third beat reaches the real handler.
  EXPECT_EQ(chamar("POST", "/heartbeat", kToken, hb).status, 200);

  // The fault was set on the bare path and still catches a request with a query string.
  auto limitada = chamar("GET", "/arquivos?page=1&per_page=25");
  EXPECT_EQ(limitada.status, 429);
  EXPECT_EQ(limitada.contentType, "application/json");
  EXPECT_EQ(chamar("GET", "/arquivos").status, 200);
  EXPECT_EQ(sim.heartbeats().size(), 1u);  // the refused beats changed nothing
}

TEST_F(SimTest, InjectedDelayHoldsTheAnswerAndStopCutsItShort) {
  sim.injectDelay("GET", "/empresa", std::chrono::milliseconds(300));
  // A steady clock, since a change of the system time must not affect the measured wait.
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(chamar("GET", "/empresa").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(300));

  // One client keeps its connection open between requests, another waits in a long delay.
  httplib::Client ocioso(sim.baseURL());
  // Leaves an idle connection on the server, which stop() must not sit waiting for.
  ocioso.set_keep_alive(true);
  ASSERT_EQ(ocioso.Get(prefixo() + "/empresa", {{"Authorization", std::string("Bearer ") + kToken}})->status, 200);
  sim.injectDelay("GET", "/empresa", std::chrono::minutes(5));
  std::thread cliente([&] {
    httplib::Client cli(sim.baseURL());
    (void)cli.Get(prefixo() + "/empresa", {{"Authorization", std::string("Bearer ") + kToken}});
  });
  // The three are the timed call, the idle client's call and the one now held in the delay.
  // Waiting for the third makes sure stop() is tested with that request already in the simulator.
  ASSERT_TRUE(testkit::waitFor([&] { return sim.recebidos().size() == 3; }, std::chrono::seconds(30)));
  inicio = std::chrono::steady_clock::now();
  sim.stop();
  // Far below the five-minute delay, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(60));
  // The thread uses sim through its captures, so it must end before the fixture goes away. Whether
  // its request got an answer or an error does not matter here.
  cliente.join();
}

TEST_F(SimTest, ReleasedDelaysAnswerAtOnceAndLaterOnesWaitAgain) {
  // The waits below count from zero, so 1 and 2 stand for this test's own requests.
  sim.limparRecebidos();
  sim.injectDelay("GET", "/empresa", std::chrono::minutes(5), 2);
  auto primeira = std::async(std::launch::async, [&] { return chamar("GET", "/empresa").status; });
  // Releasing before the request has arrived would let nothing go, and it would then sit out the
  // full delay.
  ASSERT_TRUE(testkit::waitFor([&] { return sim.recebidos().size() == 1; }, std::chrono::seconds(30)));
  sim.releaseDelays();
  // Far below the five minutes: the release, not the delay, let it go.
  ASSERT_EQ(primeira.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(primeira.get(), 200);

  // A release lets go only what waits at that moment: the fault's second request waits again.
  auto segunda = std::async(std::launch::async, [&] { return chamar("GET", "/empresa").status; });
  ASSERT_TRUE(testkit::waitFor([&] { return sim.recebidos().size() == 2; }, std::chrono::seconds(30)));
  // Still unanswered after 200 ms: the earlier release was not remembered for later requests.
  EXPECT_EQ(segunda.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Also needed for the test to end soon, because the destructor of a future from std::async
  // blocks until its task is done.
  sim.releaseDelays();
  ASSERT_EQ(segunda.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(segunda.get(), 200);
}

TEST_F(SimTest, RecordsRequestsAsSent) {
  sim.limparRecebidos();
  // A client of its own, because chamar cannot send extra headers.
  httplib::Client cli(sim.baseURL());
  auto r = cli.Post(prefixo() + "/execucoes/a%2Fb%20c/concluir", {{"Authorization", "Bearer x"}, {"X-Outro", "1"}},
                    R"({"status":"ok"})", "application/json");
  ASSERT_TRUE(r);
  // Recording does not depend on the outcome: this token is unknown, and the request is kept all
  // the same.
  EXPECT_EQ(r->status, 401);

  const auto recebidos = sim.recebidos();
  ASSERT_EQ(recebidos.size(), 1u);
  const Recebido& rec = recebidos[0];
  EXPECT_EQ(rec.method, "POST");
  // The escapes stay as sent. Decoding %2F would turn one path segment into two.
  EXPECT_EQ(rec.path, prefixo() + "/execucoes/a%2Fb%20c/concluir");
  EXPECT_EQ(rec.body, R"({"status":"ok"})");
  // The names were sent with capitals and are found in lower case.
  EXPECT_EQ(rec.headers.count("authorization"), 1u);
  EXPECT_EQ(rec.headers.find("x-outro")->second, "1");
  // The client sent no such header, so the record must not show one added on the server side.
  EXPECT_EQ(rec.headers.count("remote_addr"), 0u);

  // Control calls are not part of what the portal received.
  (void)cli.Get("/_sim/execucoes");
  EXPECT_EQ(sim.recebidos().size(), 1u);
}

}  // namespace
}  // namespace velmarin::portalsim::testing
