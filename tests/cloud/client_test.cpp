// The portal client over real loopback HTTP against the portal simulator.

#include "cloud/client.h"
#include "cloud/upload.h"

#include <gtest/gtest.h>

#include "portal-sim/simulator.h"
#include "testkit/testkit.h"

namespace velmarin::cloud {
namespace {

using namespace std::chrono_literals;
using portalsim::Recebido;

// The fixture registers this token in SetUp. The client takes the token on each call rather than
// at construction, so one client can also be tried with unknown, empty or other companies' tokens.
constexpr const char* kToken = "tok-acme-segredo";
// Paths recorded by the simulator carry this prefix. The routes given to injectStatus and
// injectDelay leave it out.
constexpr const char* kPrefix = "/api/v1/integrations/backup";
// The agent version this client reports.
constexpr const char* kVersao = "1.0.27";

// A missing header gives std::nullopt, which differs from a header present with an empty value.
// The checks for absent headers depend on that difference.
std::optional<std::string> header(const Recebido& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

// GoogleTest builds a new fixture for each test, so recorded requests, injected answers and
// registered companies do not carry over from one test to the next.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
    // simulator that did not start or dereferences a client that was not created.
    ASSERT_TRUE(sim.start());
    sim.addEmpresa({.token = kToken,
                    .id = "",
                    .nome = "ACME Ltda",
                    .cnpj = "12345678000195",
                    .aceita = true,
                    .pastaDestino = std::nullopt});
    // The client is created after start(), because it needs the URL of the running simulator. That
    // is why the member is an optional.
    client.emplace(New(sim.portalURL(), kVersao));
  }

  // The last request the simulator received.
  Recebido last() {
    // An ASSERT cannot be used in a function that returns a value, so an empty list is reported
    // with EXPECT and answered with an empty Recebido. Calling back() on an empty list would be
    // undefined.
    auto all = sim.recebidos();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Recebido{} : all.back();
  }

  testkit::TempDir dir;
  // This member must stay below dir, whose path its initializer reads. Members are destroyed in
  // reverse order, so the simulator is also gone before the temporary directory it stores into.
  portalsim::Simulator sim{{.storageDir = dir / "r2"}};
  std::optional<Client> client;
  base::Context ctx = base::Context::Background();
};

// Compares a GET and a POST of the same client: the GET has no body and therefore no content-type,
// while both ask for JSON and neither names a user agent.
TEST_F(PortalTest, RequestsCarryOnlyTheirOwnHeaders) {
  ASSERT_TRUE(client->Empresa(ctx, kToken));
  Recebido get = last();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, std::string(kPrefix) + "/empresa");
  EXPECT_EQ(header(get, "accept"), "application/json");
  EXPECT_EQ(header(get, "authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header(get, "content-type"), std::nullopt);
  EXPECT_EQ(get.body, "");

  ASSERT_TRUE(client->Heartbeat(ctx, kToken, "estacao-01"));
  // last() sees just the newest request, so it has to be read after each call and before the next
  // one.
  Recebido post = last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(header(post, "content-type"), "application/json");
  EXPECT_EQ(header(post, "accept"), "application/json");
  // The whole text is compared, which fixes the order of the members and shows that versao_agente
  // is the version handed to New.
  EXPECT_EQ(post.body, R"({"hostname":"estacao-01","versao_agente":"1.0.27"})");
  EXPECT_EQ(header(post, "user-agent"), std::nullopt);
}

// With an empty token the request still goes out, but the header is left out altogether instead of
// being sent as "Bearer " with nothing behind it. The 401 is therefore the portal's decision and
// not a local check.
TEST_F(PortalTest, EmptyTokenSendsNoAuthorizationAtAll) {
  auto r = client->Empresa(ctx, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(header(last(), "authorization"), std::nullopt);
  // base::as gives a null pointer when the error holds no portal refusal, so the pointer is
  // asserted before its fields are read.
  const Error* portal = base::as<Error>(r.error());
  ASSERT_NE(portal, nullptr) << r.error().text();
  EXPECT_EQ(portal->StatusCode, 401);
}

// Three slashes are appended to the base and BaseURL() must equal the plain address again. The
// recorded path shows that no doubled slash reaches the wire either.
TEST_F(PortalTest, TrailingSlashesOfTheBaseAreDropped) {
  Client slashed = New(sim.portalURL() + "///", kVersao);
  EXPECT_EQ(slashed.BaseURL(), sim.portalURL());
  ASSERT_TRUE(slashed.Empresa(ctx, kToken));
  EXPECT_EQ(last().path, std::string(kPrefix) + "/empresa");
}

TEST_F(PortalTest, RefusalsBecomePortalErrorsWithTheirStatus) {
  // The rows cover the sources of the sentence: the bare status, erro.mensagem, a translated
  // validation rule, a plain message and the raw body. The last row sends 2 MiB, and the text must
  // still be the first kMaxTextoPortal letters plus the ellipsis. Being oversized does not stop an
  // error status from becoming a portal refusal.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string codigo, text;
  } cases[] = {
      {"404 with an empty body", 404, "", "", "API respondeu HTTP 404"},
      {"401 envelope", 401, R"({"erro":{"codigo":"token_invalido","mensagem":"Token inválido ou revogado."}})",
       "token_invalido", "Token inválido ou revogado."},
      {"422 translated", 422,
       R"({"message":"validation.required","errors":{"rotinas.0.horario":["validation.required"]}})", "",
       "O campo horário é obrigatório."},
      {"422 plain words win", 422, R"({"message":"Limite de rotinas atingido.","errors":{"nome":["validation.max"]}})",
       "", "Limite de rotinas atingido."},
      {"html page of a proxy", 502, "<html><h1>502 Bad Gateway</h1></html>\n", "",
       "<html><h1>502 Bad Gateway</h1></html>"},
      {"huge body, cut to a sentence's size", 500, std::string(2 << 20, 'x'), "",
       std::string(kMaxTextoPortal, 'x') + "…"},
  };
  for (const auto& c : cases) {
    // The answer is injected anew for each row, just before the call that is to receive it.
    sim.injectStatus("GET", "/configuracao", c.status, c.body);
    auto r = client->Configuracao(ctx, kToken);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    const Error* portal = base::as<Error>(r.error());
    ASSERT_NE(portal, nullptr) << c.name;
    EXPECT_EQ(portal->StatusCode, c.status) << c.name;
    // Codigo is filled only by the row whose envelope has erro.codigo; the validation, proxy and
    // raw bodies leave it empty.
    EXPECT_EQ(portal->Codigo, c.codigo) << c.name;
  }
}

// Here the simulator itself refuses, with nothing injected, so its real envelopes are run through
// the same decoding as the handwritten ones above.
TEST_F(PortalTest, TheSimulatorsOwnRefusalsArriveTranslated) {
  auto wrong = client->Empresa(ctx, "outro-token");
  ASSERT_FALSE(wrong);
  const Error* refused = base::as<Error>(wrong.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->StatusCode, 401);
  EXPECT_FALSE(refused->Codigo.empty());
  // When the refusal has a message, the error's text is that message alone, with no code or status
  // added.
  EXPECT_EQ(wrong.error().text(), refused->Mensagem);

  // A routine without its time of day fails the portal's validation.
  RotinaInput semHorario{.chave = "0b7c3a52-6f0e-4c55-9d57-3f1d7a2f9e10",
                         .tipo = "zip_arquivos",
                         .nome = "Docs",
                         .horario = "",
                         .quantidade_arquivos = 3,
                         .retencao_dias = 30,
                         .ativo = true};
  auto invalid = client->SalvarConfiguracao(ctx, kToken, "/backup", {semHorario});
  ASSERT_FALSE(invalid);
  ASSERT_NE(base::as<Error>(invalid.error()), nullptr);
  EXPECT_EQ(base::as<Error>(invalid.error())->StatusCode, 422);
  // The user gets the field sentence and not the name of the rule that failed.
  EXPECT_EQ(invalid.error().text(), "O campo horário é obrigatório.");
}

TEST_F(PortalTest, AnswersThatAreNotRecordsOfTheirShape) {
  // 200 with an empty body: success with an empty record.
  sim.injectStatus("GET", "/empresa", 200, "");
  // The fields keep their defaults, an empty nome and a false aceito, so a caller cannot tell this
  // answer from a record with those values.
  auto empty = client->Empresa(ctx, kToken);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->nome, "");
  EXPECT_FALSE(empty->aceito);

  // "data" null: an empty record, no error.
  sim.injectStatus("GET", "/empresa", 200, R"({"data":null})");
  auto nullData = client->Empresa(ctx, kToken);
  ASSERT_TRUE(nullData) << nullData.error().text();
  EXPECT_EQ(nullData->nome, "");

  // An answer over 1 MiB is cut there and fails to decode; it is no portal refusal.
  std::string huge = R"({"data":{"nome":")" + std::string(1100 * 1024, 'x') + R"("}})";
  // The name alone is 1100 * 1024 = 1,126,400 bytes, more than the 1,048,576 that are read. The
  // closing quote and braces fall behind the cut, which leaves incomplete JSON.
  sim.injectStatus("GET", "/empresa", 200, huge);
  auto cut = client->Empresa(ctx, kToken);
  ASSERT_FALSE(cut);
  // The status was 200, so the failure must not look like a refusal with a StatusCode. Callers
  // tell the two apart by this null pointer.
  EXPECT_EQ(base::as<Error>(cut.error()), nullptr);

  // A member of the wrong type.
  sim.injectStatus("GET", "/empresa", 200, R"({"data":{"aceito":"sim"}})");
  // Text where a boolean belongs fails the call instead of being read as true or false.
  EXPECT_FALSE(client->Empresa(ctx, kToken));
}

// All rows answer with status 200, so each failure comes from decoding. The last two rows show
// that numbers are not converted: "5" is not taken as 5, and 5.7 is not cut down to 5.
TEST_F(PortalTest, UnreadableAnswersAreToldInPortuguese) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"html instead of json", "<html><body>Olá</body></html>"},
      {"json cut short", R"({"data":{"arquivo_id":"a1")"},
      {"beyond 1 MiB", R"({"data":{"nome":")" + std::string(1100 * 1024, 'x') + R"("}})"},
      {"text for a number", R"({"data":{"tamanho_bytes":"5"}})"},
      {"fraction for an integer", R"({"data":{"tamanho_bytes":5.7}})"},
  };
  for (const auto& c : cases) {
    // The request path is /arquivos/a1/download under the prefix, yet the route names just its
    // last part; the simulator matches it all the same.
    sim.injectStatus("GET", "/download", 200, c.body);
    auto r = client->Download(ctx, kToken, "a1");
    ASSERT_FALSE(r) << c.name;
    const std::string text = r.error().text();
    // The fixed opening tells the user whose answer was at fault; only what follows it depends on
    // the case.
    EXPECT_TRUE(text.starts_with("resposta inválida do portal: ")) << c.name << ": " << text;
    // None of the JSON library's own English wording.
    for (const char* english : {"json.exception", "parse error", "syntax", "unexpected", "type must be"}) {
      EXPECT_EQ(text.find(english), std::string::npos) << c.name << ": " << text;
    }
    // size() counts bytes, and accented letters take two. The bound shows that the answer is not
    // copied into the text, which would matter for the row of more than 1 MiB.
    EXPECT_LE(text.size(), 200u) << c.name << ": " << text;
  }
}

// An empty record is accepted for Empresa, but not here: later calls put these ids into paths and
// bodies, so AbrirExecucao and URLEnvio fail at once when one is missing or empty.
TEST_F(PortalTest, IdsTheNextCallsNeedMustBeInTheAnswer) {
  struct Case {
    std::string name, route, body, text;
  } cases[] = {
      {"opening without id", "/execucoes", R"({"data":{"status":"aberta"}})", "resposta sem id da execução"},
      {"opening with an empty id", "/execucoes", R"({"data":{"id":"","status":"aberta"}})",
       "resposta sem id da execução"},
      {"opening with data null", "/execucoes", R"({"data":null})", "resposta sem id da execução"},
      {"opening with an empty body", "/execucoes", "", "resposta sem id da execução"},
      {"upload address without file id", "/url-envio", R"({"data":{"url_envio":"http://127.0.0.1:1/r2/x"}})",
       "resposta sem id do arquivo"},
      {"upload address without address", "/url-envio", R"({"data":{"arquivo_id":"a1"}})",
       "resposta sem endereço de envio"},
  };
  for (const auto& c : cases) {
    sim.injectStatus("POST", c.route, 200, c.body);
    // The two calls return results of different types, so only their error is carried out of the
    // branches and checked in one place.
    std::optional<base::Error> erro;
    // The route of the row decides which call is made, because each injected answer must meet the
    // call that reads it.
    if (c.route == "/execucoes") {
      if (auto r = client->AbrirExecucao(ctx, kToken, "r1"); !r) erro = r.error();
    } else {
      if (auto r = client->URLEnvio(ctx, kToken, "r1", "e1", "a.zip", 5); !r) erro = r.error();
    }
    ASSERT_TRUE(erro) << c.name;
    EXPECT_EQ(erro->text(), c.text) << c.name;
  }

  // An empty id never becomes an empty path segment: nothing is sent.
  sim.limparRecebidos();
  EXPECT_FALSE(client->ConcluirExecucao(ctx, kToken, "", "ok", ""));
  EXPECT_FALSE(client->Download(ctx, kToken, ""));
  // The list was cleared just before these two calls, so an empty list speaks for them and not for
  // the requests of the loop.
  EXPECT_TRUE(sim.recebidos().empty());
}

// Covers both moments at which a context can end a call: before anything is sent, and while the
// answer is awaited.
TEST_F(PortalTest, CancelledOrExpiredContextsReturnPromptly) {
  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  auto r = client->Empresa(cancelled, kToken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled));
  // The context was cancelled before the call, so the client has to check it before opening an
  // exchange.
  EXPECT_TRUE(sim.recebidos().empty());

  // The answer would take 5 s and the context allows 200 ms. Returning within 1 s therefore proves
  // that the wait was broken off, and leaves room for a slow machine.
  sim.injectDelay("GET", "/empresa", 5s);
  auto start = std::chrono::steady_clock::now();
  r = client->Empresa(ctx.withTimeout(200ms), kToken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Gathers errors of three kinds, a refused token, a server failure without a body and a failed
// connection, since each builds its text in a different way.
TEST_F(PortalTest, NoTokenInAnyErrorText) {
  std::vector<base::Error> errors;
  errors.push_back(client->Empresa(ctx, "token-que-ninguem-conhece").error());
  sim.injectStatus("POST", "/heartbeat", 500, "");
  errors.push_back(client->Heartbeat(ctx, kToken, "h").error());
  // Nothing is expected to listen on port 1, so this error arises in the transport and there is no
  // portal answer to take a text from.
  errors.push_back(New("http://127.0.0.1:1/api", kVersao).Empresa(ctx, kToken).error());
  for (const auto& e : errors) {
    EXPECT_EQ(e.text().find("token-que-ninguem-conhece"), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find(kToken), std::string::npos) << e.text();
    // Looking for the scheme word as well catches a header that was printed with its token
    // shortened or altered.
    EXPECT_EQ(e.text().find("Bearer"), std::string::npos) << e.text();
  }
}

// The two companies differ in pastaDestino, null for one and "" for the other. The client must
// hand on that difference rather than turn null into an empty text.
TEST_F(PortalTest, NullAndEmptyTextsAreKeptApart) {
  sim.addEmpresa({.token = "tok-sem-pasta",
                  .id = "",
                  .nome = "Sem Pasta",
                  .cnpj = "11222333000181",
                  .aceita = false,
                  .pastaDestino = std::nullopt});
  sim.addEmpresa({.token = "tok-pasta-vazia",
                  .id = "",
                  .nome = "Vazia",
                  .cnpj = "11444777000161",
                  .aceita = false,
                  .pastaDestino = ""});
  auto semPasta = client->Empresa(ctx, "tok-sem-pasta");
  auto vazia = client->Empresa(ctx, "tok-pasta-vazia");
  ASSERT_TRUE(semPasta && vazia);
  EXPECT_FALSE(semPasta->pasta_destino.has_value());
  EXPECT_FALSE(semPasta->aceito_em.has_value());
  // The optional is dereferenced on the next line, which would be undefined if it were empty, so
  // this check has to end the test.
  ASSERT_TRUE(vazia->pasta_destino.has_value());
  EXPECT_EQ(*vazia->pasta_destino, "");
}

// The steps build on each other: the company starts unaccepted, is accepted, receives a
// configuration and then gives it back.
TEST_F(PortalTest, AcceptanceAndConfiguration) {
  sim.addEmpresa({.token = "tok-nova",
                  .id = "",
                  .nome = "Nova",
                  .cnpj = "11222333000181",
                  .aceita = false,
                  .pastaDestino = std::nullopt});
  auto before = client->Empresa(ctx, "tok-nova");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->aceito);

  auto aceite = client->Aceitar(ctx, "tok-nova", "estacao-07");
  ASSERT_TRUE(aceite) << aceite.error().text();
  EXPECT_EQ(last().body, R"({"hostname":"estacao-07","versao_agente":"1.0.27"})");
  // The answer to the acceptance holds both the company and the installation, so the portal's view
  // of the host name and version can be compared with what was sent.
  EXPECT_EQ(aceite->data.cliente.nome, "Nova");
  EXPECT_EQ(aceite->data.instalacao.hostname, "estacao-07");
  EXPECT_EQ(aceite->data.instalacao.versao_agente, "1.0.27");
  EXPECT_TRUE(aceite->data.instalacao.aceito_em.has_value());

  RotinaInput rotina{.chave = "0b7c3a52-6f0e-4c55-9d57-3f1d7a2f9e10",
                     .tipo = "zip_arquivos",
                     .nome = "Documentos",
                     .horario = "22:15",
                     .quantidade_arquivos = 5,
                     .retencao_dias = 15,
                     .ativo = true};
  auto salvo = client->SalvarConfiguracao(ctx, "tok-nova", "/srv/backup", {rotina});
  ASSERT_TRUE(salvo) << salvo.error().text();
  EXPECT_EQ(last().method, "PUT");
  // Comparing the raw text fixes the member order and the JSON types: the two counts go out as
  // numbers and ativo as a boolean. A routine sent this way has no id member.
  EXPECT_EQ(last().body, R"({"pasta_destino":"/srv/backup","rotinas":[{"chave":"0b7c3a52-6f0e-4c55-9d57-3f1d7a2f9e10",)"
                         R"("tipo":"zip_arquivos","nome":"Documentos","horario":"22:15","quantidade_arquivos":5,)"
                         R"("retencao_dias":15,"ativo":true}]})");

  // Reading the configuration back shows that the portal stored it, which the successful PUT alone
  // does not prove.
  auto config = client->Configuracao(ctx, "tok-nova");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->instalacao.pasta_destino, "/srv/backup");
  ASSERT_EQ(config->rotinas.size(), 1u);
  // The id is assigned by the portal, while chave returns exactly as the caller chose it. That
  // makes chave the value by which a local routine can be matched with its record.
  EXPECT_FALSE(config->rotinas[0].id.empty());
  EXPECT_EQ(config->rotinas[0].chave, rotina.chave);
  EXPECT_EQ(config->rotinas[0].horario, "22:15");
  EXPECT_EQ(config->rotinas[0].quantidade_arquivos, 5);
}

// Zero stands for "not given" and leaves that parameter out. The two are independent: {0, 10}
// gives per_page=10 alone, and {0, 0} gives an empty query.
TEST_F(PortalTest, FilePagesAskOnlyForWhatIsGiven) {
  struct Case {
    int page, perPage;
    std::string query;
  } cases[] = {{0, 0, ""}, {1, 25, "page=1&per_page=25"}, {0, 10, "per_page=10"}, {2, 0, "page=2"}};
  for (const auto& c : cases) {
    auto page = client->Arquivos(ctx, kToken, c.page, c.perPage);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(last().path, std::string(kPrefix) + "/arquivos");
    EXPECT_EQ(last().query, c.query);
  }
}

// The ids belong to no real record and the results are discarded; only the recorded path matters.
TEST_F(PortalTest, IdsAreEscapedInsideTheirOneSegment) {
  (void)client->ConcluirExecucao(ctx, kToken, "exec/1 a", "ok", "");
  // The slash becomes %2F and the blank %20, so the id stays between /execucoes/ and /concluir as
  // a single segment.
  EXPECT_EQ(last().path, std::string(kPrefix) + "/execucoes/exec%2F1%20a/concluir");
  (void)client->Download(ctx, kToken, "arq/../x");
  // Escaping the slashes is enough here: the dots are then just part of a longer segment and stay
  // as they are.
  EXPECT_EQ(last().path, std::string(kPrefix) + "/arquivos/arq%2F..%2Fx/download");
  (void)client->Download(ctx, kToken, "..");
  // A segment made of ".." alone means the parent path in a URL, and there is no slash to escape,
  // so in this case the dots themselves are escaped.
  EXPECT_EQ(last().path, std::string(kPrefix) + "/arquivos/%2E%2E/download");
}

// Follows one file through the whole protocol. The order is forced by the values: the opening
// yields the run id, the upload address needs that id, and the confirmation and download need the
// file id that came with the address.
TEST_F(PortalTest, ADeliveredRunFromOpeningToDownload) {
  std::string rotinaID = sim.addRotina(kToken, {.id = "",
                                                .chave = "0b7c3a52-6f0e-4c55-9d57-3f1d7a2f9e10",
                                                .tipo = "zip_arquivos",
                                                .nome = "Documentos",
                                                .horario = "02:00"});
  auto exec = client->AbrirExecucao(ctx, kToken, rotinaID);
  ASSERT_TRUE(exec) << exec.error().text();
  EXPECT_EQ(last().body, R"({"rotina_id":")" + rotinaID + R"("})");
  EXPECT_FALSE(exec->id.empty());

  auto file = dir / "Documentos_2026-10-15.zip";
  // The blank after \x04 also ends the escape. Without it the following c would be read as another
  // hexadecimal digit.
  testkit::writeFile(file, "PK\x03\x04 conteudo");
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  auto envio = client->URLEnvio(ctx, kToken, rotinaID, exec->id, file.filename().string(), size);
  ASSERT_TRUE(envio) << envio.error().text();
  // The json type sorts its keys, so the order on the wire does not matter here. The dumps are
  // compared because the library's == treats 13 and 13.0 as equal, while their texts differ.
  auto body = nlohmann::json::parse(last().body);
  EXPECT_EQ(body.dump(), nlohmann::json({{"caminho_relativo", file.filename().string()},
                                         {"execucao_id", exec->id},
                                         {"nome", file.filename().string()},
                                         {"rotina_id", rotinaID},
                                         {"tamanho_bytes", size}})
                             .dump());
  EXPECT_TRUE(body.at("tamanho_bytes").is_number_integer());

  // The upload goes straight to the address the portal handed out, with the headers it asked for.
  // It is a free function that gets no portal token.
  ASSERT_TRUE(EnviarArquivo(ctx, envio->url_envio, envio->cabecalhos, file, nullptr));
  auto confirm = client->ConfirmarArquivo(ctx, kToken, envio->arquivo_id, size);
  ASSERT_TRUE(confirm) << confirm.error().text();
  EXPECT_EQ(nlohmann::json::parse(last().body),
            nlohmann::json({{"arquivo_id", envio->arquivo_id}, {"tamanho_bytes", size}}));
  ASSERT_TRUE(client->ConcluirExecucao(ctx, kToken, exec->id, "ok", ""));
  // An empty message is sent as "" and not left out of the body.
  EXPECT_EQ(last().body, R"({"mensagem":"","status":"ok"})");
  EXPECT_EQ(sim.execucoes().at(0).at("status"), "ok");

  auto page = client->Arquivos(ctx, kToken, 1, 25);
  ASSERT_TRUE(page) << page.error().text();
  // The size is asserted before data[0] is read, and exactly one entry means the single upload was
  // not listed twice.
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_EQ(page->data[0].id, envio->arquivo_id);
  EXPECT_EQ(page->data[0].tamanho_bytes, size);
  EXPECT_EQ(page->meta.total, 1);

  auto download = client->Download(ctx, kToken, envio->arquivo_id);
  ASSERT_TRUE(download) << download.error().text();
  EXPECT_EQ(download->nome, file.filename().string());
  // The download address is fetched with a bare request, which shows that it works without the
  // Authorization header.
  base::HttpRequest get;
  get.url = download->url_download;
  auto got = base::HttpClient().send(ctx, get);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  // Closes the circle: the bytes that come back are compared with the file on disk, not just their
  // number.
  EXPECT_EQ(got->body, testkit::readFile(file));
}

// The path of a run that breaks off between getting the upload address and sending the file.
// Nothing is uploaded, so the 42 bytes are only an announced size and ERP.zip need not exist.
TEST_F(PortalTest, AFailedRunToldToThePortal) {
  std::string rotinaID = sim.addRotina(kToken, {.id = "",
                                                .chave = "5d1f0c2e-8a4b-4e6f-9c3d-2b1a0f9e8d7c",
                                                .tipo = "banco_dados",
                                                .nome = "ERP",
                                                .horario = "03:00"});
  auto exec = client->AbrirExecucao(ctx, kToken, rotinaID);
  ASSERT_TRUE(exec) << exec.error().text();
  auto envio = client->URLEnvio(ctx, kToken, rotinaID, exec->id, "ERP.zip", 42);
  ASSERT_TRUE(envio) << envio.error().text();

  ASSERT_TRUE(client->FalhaArquivo(ctx, kToken, envio->arquivo_id, "cancelada pelo usuário"));
  EXPECT_EQ(last().body, R"({"arquivo_id":")" + envio->arquivo_id + R"(","mensagem":"cancelada pelo usuário"})");
  ASSERT_TRUE(client->ConcluirExecucao(ctx, kToken, exec->id, "falhou", "cancelada pelo usuário"));
  EXPECT_EQ(last().body, R"({"mensagem":"cancelada pelo usuário","status":"falhou"})");
  EXPECT_EQ(sim.execucoes().at(0).at("status"), "falhou");
}

}  // namespace
}  // namespace velmarin::cloud
