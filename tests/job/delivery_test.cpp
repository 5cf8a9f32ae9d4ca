// The delivery seen through whole runs: what the portal receives, how each
// failing step ends the run, what the portal is told about it, and what stays
// pending in the history row when the portal cannot be told.

#include "job/delivery.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/run.h"
#include "run_fixture.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;
using testing::emOrdem;
using testing::RunTest;
using testing::textos;

// Sizes sit on both sides of a part boundary, where a wrong rounding shows: 16'777'216 bytes still
// fit one part and 16'777'217 need two, while 3 * 16'777'216 gives 3 and one byte more gives 4. An
// empty file still counts as one part.
TEST(PartCountLocal, SixteenMebibytePartsRoundedUpAtLeastOne) {
  const struct {
    std::int64_t tamanho;
    int partes;
  } casos[] = {{0, 1}, {1, 1}, {16'777'216, 1}, {16'777'217, 2}, {3 * 16'777'216, 3}, {3 * 16'777'216 + 1, 4}};
  for (const auto& c : casos) EXPECT_EQ(partCountLocal(c.tamanho), c.partes) << c.tamanho;
}

TEST_F(RunTest, PortalReceivesOpenAddressUploadConfirmAndConclusionInOrder) {
  auto book = NewBook();
  job::Run(base::Context::Background(), *book, pedidoZip());
  // Fatal on purpose: the lookups below take the first file and its execution from the simulator,
  // and they mean nothing unless the run got that far.
  ASSERT_EQ(book->view().Status, "ok");

  // The id, name and size are made during the run, so the expected bodies are built from what the
  // simulator kept, not from fixed text.
  const auto arquivo = sim.arquivos().at(0);
  const auto execucao = execucaoNoPortal();
  const std::string nome = arquivo["nome"];
  const std::int64_t tamanho = arquivo["tamanho_bytes"];
  EXPECT_TRUE(nome.starts_with("documentos-") && nome.ends_with(".zip")) << nome;

  const auto recebidos = sim.recebidos();
  std::vector<std::string> rotas;
  for (const auto& r : recebidos) {
    // Cuts what comes before the last "/backup", so the routes compare without the base path, and
    // shortens an upload path to "/r2/", since the rest of it changes from file to file.
    rotas.push_back(r.method + " " + (r.path.starts_with("/r2/") ? "/r2/" : r.path.substr(r.path.rfind("/backup"))));
    // The bearer token is checked on portal calls only; the upload goes to the address the portal
    // handed out and is left out of this check.
    if (!r.path.starts_with("/r2/")) {
      EXPECT_EQ(r.headers.find("authorization")->second, std::string("Bearer ") + testing::kToken) << r.path;
    }
  }
  const std::string execucaoID = execucao["id"];
  // ElementsAre fixes the count as well as the order, so a repeated or additional call fails here
  // too.
  EXPECT_THAT(rotas, ::testing::ElementsAre("POST /backup/execucoes", "POST /backup/arquivos/url-envio", "PUT /r2/",
                                            "POST /backup/arquivos/confirmar",
                                            "POST /backup/execucoes/" + execucaoID + "/concluir"));
  // Indexes follow the order just checked. Number 2 is the upload, whose body is the archive and
  // not JSON, so it is not parsed.
  auto corpo = [&](std::size_t i) { return nlohmann::json::parse(recebidos.at(i).body); };
  // Whole objects are compared: key order does not matter, but an additional or absent key fails.
  EXPECT_EQ(corpo(0), (nlohmann::json{{"rotina_id", rotinaID}}));
  // The archive's name goes twice, as its name and as its relative path.
  EXPECT_EQ(corpo(1), (nlohmann::json{{"rotina_id", rotinaID},
                                      {"execucao_id", execucaoID},
                                      {"nome", nome},
                                      {"caminho_relativo", nome},
                                      {"tamanho_bytes", tamanho}}));
  EXPECT_EQ(corpo(3), (nlohmann::json{{"arquivo_id", arquivo["id"]}, {"tamanho_bytes", tamanho}}));
  EXPECT_EQ(corpo(4), (nlohmann::json{{"status", "ok"}, {"mensagem", ""}}));
}

// How a run ends when one step of the delivery fails.
struct falha {
  const char* nome;
  // Called on a fresh request just before the run, to spoil either the simulator's answer or the
  // request itself.
  std::function<void(portalsim::Simulator&, Request&)> preparar;
  ::testing::Matcher<std::string> erro;  // the run's error text; unused when the run succeeds
  bool ok;                               // the delivery succeeds
  std::string execucao;                  // the portal execution's final status; empty: none was opened
  bool avisoArquivo;                     // the file's failure was noticed to the portal
  bool pendente;                         // the conclusion did not reach the portal
};

// Checks how the run ended and returns its error text ("" on success).
std::string esperarFim(RunTest& t, const falha& f, const View& v) {
  const auto linhas = textos(v);
  // Looked up by the run's id and set beside the view, so that the status, the error and the lines
  // must agree in both places.
  const auto [row, stored] = t.registro(v.ID);
  // Whatever failed, nothing is left running.
  EXPECT_NE(v.Status, "em_andamento");
  EXPECT_NE(row.Status, "em_andamento");
  EXPECT_NE(t.estado().first, "running");
  EXPECT_EQ(textos(stored), linhas);
  if (f.ok) {
    EXPECT_EQ(v.Status, "ok");
    EXPECT_EQ(linhas.back(), "Fim — concluído");
    EXPECT_EQ(row.Status, "ok");
    EXPECT_EQ(row.Erro, "");
    EXPECT_EQ(t.estado(), std::make_pair(std::string("idle"), std::string()));
    return "";
  }
  const std::string prefixo = "Fim — falhou: ";
  EXPECT_TRUE(linhas.back().starts_with(prefixo)) << linhas.back();
  // The check above does not stop the test, and substr throws when its start lies past the end.
  // With a last line of just "Fim" the start becomes 3 rather than the prefix's 16 bytes, and the
  // error text is empty.
  const std::string erro = linhas.back().substr(std::min(prefixo.size(), linhas.back().size()));
  EXPECT_THAT(erro, f.erro);
  EXPECT_EQ(v.Status, "falhou");
  EXPECT_EQ(row.Status, "falhou");
  EXPECT_EQ(row.Erro, erro);
  EXPECT_EQ(t.estado(), std::make_pair(std::string("error"), erro));
  return erro;
}

TEST_F(RunTest, NothingReachesThePortalBeforeTheExecutionOpens) {
  const falha casos[] = {
      {"blank folder", [](auto&, Request& r) { r.Pasta = " \t "; },
       "sem pasta: escolha e salve a pasta do backup antes de executar", false, "", false, false},
      {"empty folder", [](auto&, Request& r) { r.Pasta.clear(); },
       "sem pasta: escolha e salve a pasta do backup antes de executar", false, "", false, false},
      {"detail not an object", [](auto&, Request& r) { r.Rotina.ConfigJSON = "[1,2]"; },
       "configuração da rotina inválida", false, "", false, false},
      {"detail key of the wrong type", [](auto&, Request& r) { r.Rotina.ConfigJSON = R"({"porta":"5432"})"; },
       "configuração da rotina inválida", false, "", false, false},
      {"routine not saved in the portal", [](auto&, Request& r) { r.RemoteID.clear(); },
       "salve a rotina no painel antes de executar", false, "", false, false},
      {"no token", [](auto&, Request& r) { r.Token.clear(); }, "salve a rotina no painel antes de executar", false, "",
       false, false},
      {"no portal client", [](auto&, Request& r) { r.Cloud = nullptr; }, "salve a rotina no painel antes de executar",
       false, "", false, false},
      {"NUL in a zip item's path",
       [](auto&, Request& r) { r.Rotina.ConfigJSON = R"({"itens":[{"tipo":"pasta","caminho":"/dados\u0000/x"}]})"; },
       R"(configuração da rotina inválida: o caminho "/dados\u0000/x" contém um caractere de controle (U+0000))", false,
       "", false, false},
      {"control character in the dump tool's path",
       [](auto&, Request& r) { r.Rotina.ConfigJSON = R"({"gbak":"/opt/gbak\u001b","itens":[]})"; },
       R"(configuração da rotina inválida: o caminho "/opt/gbak\u001B" contém um caractere de controle (U+001B))",
       false, "", false, false},
      {"NUL in the destination folder", [this](auto&, Request& r) { r.Pasta = destino().string() + '\0' + "/x"; },
       R"(pasta do backup inválida: o caminho ")" + destino().string() +
           R"(\u0000/x" contém um caractere de controle (U+0000))",
       false, "", false, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The cases share one fixture, so the state and today's mark are reset first; otherwise a
    // "falhou" left by the case before would satisfy the checks below.
    ASSERT_TRUE(olhar.SetBackupState("idle", "").has_value());
    ASSERT_TRUE(olhar.MarcarDia(testing::kChave, base::dayLocal(std::chrono::system_clock::now()), "").has_value());
    Request req = pedidoZip();
    c.preparar(sim, req);
    auto book = NewBook();
    job::Run(base::Context::Background(), *book, req);

    const std::string erro = esperarFim(*this, c, book->view());
    EXPECT_TRUE(sim.recebidos().empty());
    // In the NUL case a path cut at the NUL would be destino() itself, so this also shows that no
    // folder was made from the shortened path.
    EXPECT_FALSE(fs::exists(destino()));
    EXPECT_FALSE(pendente(book->id()).has_value());
    // A run without a folder leaves the day unmarked so that it runs again once there is one.
    EXPECT_EQ(marcaDeHoje(), erro.starts_with("sem pasta") ? "" : "falhou");
  }
}

TEST(DeliveryErrors, MissingFolderIsRecognisedByIdentity) {
  Request req;
  req.Pasta = "   ";
  // Only the folder is filled in, so the missing folder must be reported ahead of whatever else
  // the request lacks. The second check looks through a wrap, as a caller that added context
  // would.
  auto r = executar(
      base::Context::Background(), [](const std::string&) {}, "run", req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::is(r.error(), ErrSemPasta));
  EXPECT_TRUE(base::is(base::wrap("agenda", r.error()), ErrSemPasta));
}

constexpr const char* kRecusa = R"({"message":"Instalação desativada pelo suporte."})";

TEST_F(RunTest, EachFailingStepEndsTheRunAndIsToldToThePortal) {
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  const std::string ausente = (dir / "nao-existe").string();
  // The parent of this folder is written as a regular file by its case, so creating the folder
  // fails whatever rights the test runs with.
  const std::string bloqueada = (dir / "arquivo-comum" / "destino").string();
  // An empty execution column marks runs that end at the open. The file's failure is expected at
  // the portal only once a file id was handed out, so the upload and confirmation refusals have it
  // and a refused address does not. "em_andamento" is what the portal keeps when the conclusion
  // itself is refused. The huge refusal sends 1,048,576 characters, of which kMaxTextoPortal and
  // an ellipsis remain.
  const falha casos[] = {
      {"open refused", [](auto& s, Request&) { s.injectStatus("POST", "/execucoes", 403, kRecusa); },
       "abrir execução no painel: Instalação desativada pelo suporte.", false, "", false, false},
      {"open answered without an execution id",
       [](auto& s, Request&) { s.injectStatus("POST", "/execucoes", 200, R"({"data":{"status":"aberta"}})"); },
       "abrir execução no painel: resposta sem id da execução", false, "", false, false},
      {"open answered with something that is not JSON",
       [](auto& s, Request&) { s.injectStatus("POST", "/execucoes", 200, "<html>ok</html>"); },
       "abrir execução no painel: resposta inválida do portal: não é um JSON válido", false, "", false, false},
      {"huge refusal at the open",
       [](auto& s, Request&) { s.injectStatus("POST", "/execucoes", 502, std::string(1 << 20, 'x')); },
       "abrir execução no painel: " + std::string(cloud::kMaxTextoPortal, 'x') + "…", false, "", false, false},
      {"portal unreachable at the open",
       [](auto&, Request& r) {
         // This client points at a local port instead of the simulator, so no call is received.
         // The rest of the text comes from the network layer, hence StartsWith.
         r.Cloud = std::make_shared<const cloud::Client>(cloud::New("http://127.0.0.1:1", "1.0.27"));
       },
       StartsWith("abrir execução no painel: "), false, "", false, false},
      {"destination folder cannot be created",
       [&](auto&, Request& r) {
         testkit::writeFile(dir / "arquivo-comum", "x");
         r.Pasta = bloqueada;
       },
       StartsWith("mkdir " + bloqueada + ": "), false, "falhou", false, false},
      {"archive fails", [&](auto&, Request& r) { r.Rotina.ConfigJSON = RunTest::itensJSON({ausente}); },
       HasSubstr(ausente), false, "falhou", false, false},
      {"zip routine without items", [](auto&, Request& r) { r.Rotina.ConfigJSON = "{}"; },
       "a rotina de zip não tem arquivos", false, "falhou", false, false},
      {"upload address refused",
       [](auto& s, Request&) {
         // After the open, the portal's message is the whole error text, without the "abrir
         // execução no painel: " in front.
         s.injectStatus("POST", "/arquivos/url-envio", 422,
                        R"({"message":"Espaço de armazenamento insuficiente para este arquivo."})");
       },
       "Espaço de armazenamento insuficiente para este arquivo.", false, "falhou", false, false},
      {"upload address answered without a file id",
       [](auto& s, Request&) {
         // An address alone is not enough: without the id the file could be neither confirmed nor
         // reported as failed.
         s.injectStatus("POST", "/arquivos/url-envio", 200, R"({"data":{"url_envio":"http://127.0.0.1:1/r2/x"}})");
       },
       "resposta sem id do arquivo", false, "falhou", false, false},
      {"upload refused with 403", [](auto& s, Request&) { s.injectStatus("PUT", "/r2/", 403, "AccessDenied"); },
       "envio ao R2 recusado (HTTP 403)", false, "falhou", true, false},
      {"confirmation refused",
       [](auto& s, Request&) {
         s.injectStatus("POST", "/arquivos/confirmar", 409,
                        R"({"message":"O arquivo ainda não chegou ao armazenamento."})");
       },
       "O arquivo ainda não chegou ao armazenamento.", false, "falhou", true, false},
      {"portal down at the conclusion of a success",
       [](auto& s, Request&) { s.injectStatus("POST", "/concluir", 503, R"({"message":"Portal em manutenção."})"); },
       "", true, "em_andamento", false, true},
      {"portal down at the conclusion of a failure",
       [](auto& s, Request&) {
         // Two faults at once: the upload ends the run and the 503 hides that from the portal. The
         // run must keep the upload's error, not the later one.
         s.injectStatus("PUT", "/r2/", 403, "AccessDenied");
         s.injectStatus("POST", "/concluir", 503, R"({"message":"Portal em manutenção."})");
       },
       "envio ao R2 recusado (HTTP 403)", false, "em_andamento", true, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The simulator keeps executions from earlier cases, so opening one is seen as a count of
    // antes + 1.
    const auto antes = sim.execucoes().size();
    sim.limparRecebidos();
    fs::remove_all(destino());
    Request req = pedidoZip();
    c.preparar(sim, req);
    auto book = NewBook();
    job::Run(base::Context::Background(), *book, req);
    const View v = book->view();
    const auto linhas = textos(v);
    const std::string erro = esperarFim(*this, c, v);
    // A success whose conclusion the portal refused still marks the day "ok", since the delivery
    // itself was done.
    EXPECT_EQ(marcaDeHoje(), c.ok ? "ok" : "falhou");

    const auto execucoes = sim.execucoes();
    if (c.execucao.empty()) {
      EXPECT_EQ(execucoes.size(), antes);
      EXPECT_FALSE(pendente(v.ID).has_value());
      // The open, if it got through, was the only call: nothing to conclude, nothing uploaded.
      for (const auto& r : sim.recebidos()) {
        EXPECT_EQ(r.method + " " + r.path.substr(r.path.rfind("/backup")), "POST /backup/execucoes");
      }
      continue;
    }
    ASSERT_EQ(execucoes.size(), antes + 1);
    const auto execucao = execucoes.back();
    EXPECT_EQ(execucao["status"], c.execucao);
    if (c.execucao == "falhou") {
      EXPECT_EQ(execucao["mensagem"], erro);
      EXPECT_TRUE(emOrdem(linhas, {"Falha avisada ao painel", "Fim — falhou: "}));
    }
    const auto arquivos = sim.arquivos();
    // Searched by execution id because files of earlier cases are still listed. Runs that fail
    // before an address is granted find none, and the check below tests for end() before reading
    // the status.
    const auto arquivo = std::find_if(arquivos.begin(), arquivos.end(),
                                      [&](const auto& a) { return a["execucao_id"] == execucao["id"]; });
    EXPECT_EQ(arquivo != arquivos.end() && (*arquivo)["status"] == "falhou", c.avisoArquivo);
    if (c.avisoArquivo) {
      EXPECT_EQ((*arquivo)["mensagem_erro"], erro);
    }

    const auto p = pendente(v.ID);
    // Fatal, because the lines below read through p.
    ASSERT_EQ(p.has_value(), c.pendente);
    if (!c.pendente) continue;
    EXPECT_TRUE(
        emOrdem(linhas, {"Não foi possível avisar o painel agora; o serviço tenta de novo: Portal em manutenção."}));
    // The pending row must hold what a later attempt needs to conclude: both portal ids, the final
    // status and the error. The file id is empty when the portal registered no file.
    EXPECT_EQ(p->RemotoID, execucao["id"]);
    EXPECT_EQ(p->RemotoArquivo, arquivo == arquivos.end() ? "" : (*arquivo)["id"].get<std::string>());
    EXPECT_EQ(p->Status, c.ok ? "ok" : "falhou");
    EXPECT_EQ(p->Confirmado, c.ok);  // kept before the conclusion was tried
    EXPECT_EQ(p->Erro, erro);
  }
}

}  // namespace
}  // namespace velmarin::job
