// Whole runs through Run against the portal simulator and real database
// servers, the live log and its store mirror, the step reporter's throttle,
// and cancellation raised by another process.

#include "job/run.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "job/zip.h"
#include "platform/process.h"
#include "platform/system.h"
#include "run_fixture.h"

namespace velmarin::job {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::emOrdem;
using testing::kChave;
using testing::RunTest;
using ::testing::StartsWith;
using testing::textos;

// The servers started by scripts/db-servers.sh; a missing variable fails the test.
std::string servidor(const std::string& nome) {
  // Unset and empty count the same. The function returns a value, so it cannot use a fatal
  // assertion: ADD_FAILURE marks the test failed and the caller goes on with an empty string.
  const char* v = std::getenv(nome.c_str());
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << nome << " is not set: start the test servers with `source <(scripts/db-servers.sh start <dir>)`";
    return "";
  }
  return v;
}

// How one kind of routine is set up and what its log must show between the
// start line and "Gerado".
struct CasoCompleto {
  const char* nome;
  const char* tipoPortal;
  // A plain function pointer, so the test can also compare it with rotinaArquivos to tell the file
  // case from the ones that need a database server.
  void (*preparar)(Request&);
  // Prefixes rather than whole lines, in the order they must appear; other lines may stand between
  // them.
  std::vector<std::string> passos;
};

// Leaves the request as pedidoZip built it, packing dir/origem.
void rotinaArquivos(Request&) {}

// Turns the file request into a database one by replacing the type, engine, detail JSON and
// password; the key, name and destination stay. The port goes into the JSON as a number, and the
// dump tool is looked up inside the directory the variable names.
void rotinaPostgres(Request& r) {
  r.Rotina.Tipo = "banco_dados";
  r.Rotina.Motor = "postgres";
  r.Rotina.ConfigJSON = nlohmann::json{{"servidor", servidor("VELMARIN_TEST_PG_HOST")},
                                       {"porta", std::stoi(servidor("VELMARIN_TEST_PG_PORT"))},
                                       {"banco", servidor("VELMARIN_TEST_PG_DB")},
                                       {"usuario", servidor("VELMARIN_TEST_PG_USER")},
                                       {"pg_dump", servidor("VELMARIN_TEST_PG_BIN") + "/pg_dump"}}
                            .dump();
  r.Senha = servidor("VELMARIN_TEST_PG_PASSWORD");
}

// The same change for the other engine, with two differences in the detail JSON: the database is
// given under "caminho_banco", and the tool's variable holds the full path of the program, not its
// directory.
void rotinaFirebird(Request& r) {
  r.Rotina.Tipo = "banco_dados";
  r.Rotina.Motor = "firebird";
  r.Rotina.ConfigJSON = nlohmann::json{{"servidor", servidor("VELMARIN_TEST_FB_HOST")},
                                       {"porta", std::stoi(servidor("VELMARIN_TEST_FB_PORT"))},
                                       {"caminho_banco", servidor("VELMARIN_TEST_FB_DB")},
                                       {"usuario", servidor("VELMARIN_TEST_FB_USER")},
                                       {"gbak", servidor("VELMARIN_TEST_FB_GBAK")}}
                            .dump();
  r.Senha = servidor("VELMARIN_TEST_FB_PASSWORD");
}

TEST_F(RunTest, WholeRunsDeliverTheArchiveAndRecordSuccessEverywhere) {
  // Dump and archive share this stem, which ends in the local date as YYYYMMDD, so the expected
  // log lines and the archive's name can both be built from it.
  const std::string dump = "velmarin_backup_" + base::formatLocal(std::chrono::system_clock::now(), "%Y%m%d");
  const CasoCompleto casos[] = {
      {"zip",
       "zip_arquivos",
       rotinaArquivos,
       {"Arquivo local: " + (destino() / "documentos-").string(), "Compactado origem/a.txt",
        "Compactado origem/sub/b.txt"}},
      {"postgres",
       "banco_dados",
       rotinaPostgres,
       {"Pasta temporária: ", "Verificando se o banco", "Iniciando backup do banco: ", "Backup do banco concluído",
        "Compactando o dump em " + dump + ".zip", "Compactado " + dump + ".dump"}},
      {"firebird",
       "banco_dados",
       rotinaFirebird,
       {"Pasta temporária: ", "Gerando backup Firebird", "Compactando o dump em " + dump + ".zip",
        "Compactado " + dump + ".fbk"}},
  };
  int n = 0;
  bool semServidores = false;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // Skipping with continue, not GTEST_SKIP, which would leave the test at once; the flag lets
    // the skip be reported after the loop, once the file case has been checked in full.
    if (platform::kWindows && caso.preparar != rotinaArquivos) {
      semServidores = true;
      continue;
    }
    // Each case is its own routine in the portal and locally.
    const std::string chave = "0c4f9a6e-0000-4000-8000-00000000000" + std::to_string(++n);
    // pedidoZip fills in the fixture's shared key and portal id. Both are replaced here, so the
    // day mark and the portal records checked below belong to this case alone.
    Request req = pedidoZip();
    req.Rotina.Chave = chave;
    req.RemoteID = sim.addRotina(
        testing::kToken, {.id = "", .chave = chave, .tipo = caso.tipoPortal, .nome = "Documentos", .horario = "02:00"});
    caso.preparar(req);
    // The destination is shared by the cases; emptying it is what lets the check below expect
    // exactly one file there.
    fs::remove_all(destino());
    sim.limparRecebidos();

    auto book = NewBook();
    job::Run(base::Context::Background(), *book, req);

    const View v = book->view();
    const auto linhas = textos(v);
    EXPECT_EQ(v.Status, "ok");
    EXPECT_EQ(v.Nome, "Documentos");
    // The expected log is put together in three pieces: the opening lines common to all kinds, the
    // case's own steps, then the delivery. The file case packs only 17 + 5000 bytes, so its upload
    // fits in a single 16 MB part.
    std::vector<std::string> esperado = {"Início — Documentos (agendada)", "Abrindo execução no painel"};
    esperado.insert(esperado.end(), caso.passos.begin(), caso.passos.end());
    esperado.insert(esperado.end(), {"Gerado ", "Pedindo URL de envio", "Enviando ao R2 em 1 partes de 16 MB",
                                     "Parte 1 de 1 — ", "Confirmando o arquivo no catálogo", "Fim — concluído"});
    EXPECT_TRUE(emOrdem(linhas, esperado));
    // emOrdem accepts extra lines after its last match, so the closing line needs its own check
    // that nothing follows it.
    EXPECT_EQ(linhas.back(), "Fim — concluído");

    // The archive in the destination folder, byte for byte the stored object.
    std::vector<fs::path> locais;
    for (const auto& e : fs::directory_iterator(destino())) locais.push_back(e.path());
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(locais.size(), 1u);
    const fs::path arquivo = locais[0];
    // The file routine's archive name is checked only by its prefix, in the "Arquivo local" step;
    // a database archive's name is known in full.
    if (caso.preparar != rotinaArquivos) {
      EXPECT_EQ(arquivo.filename().string(), dump + ".zip");
    }
    const auto catalogo = sim.arquivos();
    // The simulator lives through all the cases and its catalogue keeps the earlier entries, so
    // the entry is found by the id of the latest execution.
    const auto entrada = std::find_if(catalogo.begin(), catalogo.end(),
                                      [&](const auto& a) { return a["execucao_id"] == sim.execucoes().back()["id"]; });
    ASSERT_NE(entrada, catalogo.end()) << catalogo.dump();
    EXPECT_EQ((*entrada)["nome"], arquivo.filename().string());
    EXPECT_EQ((*entrada)["status"], "enviado");
    EXPECT_EQ((*entrada)["tamanho_bytes"], fs::file_size(arquivo));
    EXPECT_EQ(testkit::readFile(sim.objeto((*entrada)["chave_r2"])), testkit::readFile(arquivo));
    // The exact line, whereas the ordered check above only looked for "Gerado ".
    EXPECT_THAT(linhas, ::testing::Contains("Gerado " + arquivo.filename().string() + " (" +
                                            formatBytes(static_cast<std::int64_t>(fs::file_size(arquivo))) + ")"));

    const auto execucao = sim.execucoes().back();
    EXPECT_EQ(execucao["status"], "ok");
    EXPECT_TRUE(execucao["mensagem"].is_null());

    // The other handle sees the finished row, every line in order, no pending notice.
    const auto [row, stored] = registro(v.ID);
    // These reads go through the fixture's second handle, so they see what was really written to
    // the file and not state held by the run's own handle.
    EXPECT_EQ(row.Status, "ok");
    EXPECT_EQ(row.Erro, "");
    EXPECT_EQ(row.Origem, "agendada");
    EXPECT_EQ(row.Chave, chave);
    EXPECT_NE(row.Fim, "");
    EXPECT_EQ(textos(stored), linhas);
    EXPECT_FALSE(pendente(v.ID).has_value());
    EXPECT_EQ(marcaDeHoje(chave), "ok");
    EXPECT_EQ(estado(), std::make_pair(std::string("idle"), std::string()));
  }
  // Skipping returns from the test, so this must stay last; failures already recorded by the file
  // case still fail the test.
  if (semServidores) {
    GTEST_SKIP() << "the file routine ran; the database routines need the database servers and their dump tools, "
                    "which run on Linux only";
  }
}

TEST_F(RunTest, StepReporterLogsEveryStepAndPublishesAtMostOnceASecond) {
  Request req = pedidoZip();
  // Never attached to a store, so its lines stay in memory; the reporter reaches the store through
  // req.DB instead.
  logBook book("run-relogio");
  auto agora = std::chrono::steady_clock::time_point{} + 100s;
  // The clock reads agora by reference, so advancing the variable in the loop moves the reporter's
  // time without sleeping.
  Reporter reportar = etapa(book, req, [&] { return agora; });

  struct passo {
    std::chrono::milliseconds depois;  // since the previous step
    const char* texto;
    const char* mensagem;  // the backup state's message afterwards
  };
  // The second is counted from the last published update, not from the last step. The steps fall
  // at 0, 400, 1200, 1600, 2199 and 2200 ms: those at 0, 1200 and 2200 are published, while 2199
  // is only 999 ms after 1200 and leaves the older message in place.
  const passo passos[] = {
      {0ms, "Abrindo execução no painel", "Documentos\nAbrindo execução no painel"},  // the first always
      {400ms, "Arquivo local: x.zip", "Documentos\nAbrindo execução no painel"},
      {800ms, "Gerado x.zip (1.0 KB)", "Documentos\nGerado x.zip (1.0 KB)"},  // 1.2 s after the last update
      {400ms, "Pedindo URL de envio", "Documentos\nGerado x.zip (1.0 KB)"},
      {599ms, "Enviando ao R2 em 1 partes de 16 MB", "Documentos\nGerado x.zip (1.0 KB)"},
      {1ms, "Parte 1 de 1 — 1.0 KB de 1.0 KB", "Documentos\nParte 1 de 1 — 1.0 KB de 1.0 KB"},  // a full second
  };
  std::vector<std::string> esperadas;
  for (const auto& p : passos) {
    agora += p.depois;
    reportar(p.texto);
    esperadas.push_back(p.texto);
    EXPECT_EQ(estado(), std::make_pair(std::string("running"), std::string(p.mensagem))) << p.texto;
  }
  // The throttle holds back only the backup state; the log has the skipped steps too.
  EXPECT_EQ(textos(book.view()), esperadas);

  // Without a store the reporter only logs.
  ASSERT_TRUE(olhar.SetBackupState("idle", "").has_value());
  // The state was just set to idle, so a write by the reporter below would show up as "running".
  req.DB = nullptr;
  logBook semLoja("run-sem-loja");
  // This clock jumps 5 s at each reading, so the throttle cannot be what keeps the state
  // untouched.
  etapa(semLoja, req, [&] { return agora += 5s; })("Pedindo URL de envio");
  EXPECT_EQ(textos(semLoja.view()), std::vector<std::string>{"Pedindo URL de envio"});
  EXPECT_EQ(estado(), std::make_pair(std::string("idle"), std::string()));
}

TEST_F(RunTest, StartLinesCarryOriginReasonAndLateness) {
  struct caso {
    // An empty origin is logged and stored as "manual", as the first case shows.
    const char* origem;
    const char* motivo;
    bool atraso;
    // The complete log, compared for equality: a reason or lateness line that should not be there
    // fails the case as surely as a missing one.
    std::vector<std::string> linhas;
    const char* origemGravada;
  };
  const std::string fim = "Fim — falhou: salve a rotina no painel antes de executar";
  const caso casos[] = {
      {"",
       "Repetindo a execução manual que falhou",
       true,
       {"Início — Documentos (manual)", "Repetindo a execução manual que falhou",
        "O horário 02:00 já passou e esta rotina ainda não tinha rodado hoje", fim},
       "manual"},
      {"agendada", "", false, {"Início — Documentos (agendada)", fim}, "agendada"},
      {"manual",
       "Repetindo a rotina automática que ficou pendente",
       false,
       {"Início — Documentos (manual)", "Repetindo a rotina automática que ficou pendente", fim},
       "manual"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.origem);
    Request req = pedidoZip();
    req.RemoteID.clear();  // ends the run right after its start lines
    req.Origem = c.origem;
    req.Motivo = c.motivo;
    req.Atraso = c.atraso;
    auto book = NewBook();
    job::Run(base::Context::Background(), *book, req);
    EXPECT_EQ(textos(book->view()), c.linhas);
    const auto [row, stored] = registro(book->id());
    EXPECT_EQ(row.Origem, c.origemGravada);
    EXPECT_EQ(textos(stored), c.linhas);
  }
}

TEST_F(RunTest, WithoutAStoreTheRunDeliversAndRecordsOnlyInItsLog) {
  Request req = pedidoZip();
  // The portal side must still complete; the checks through olhar then show that no row, day mark
  // or state change reached the store file.
  req.DB = nullptr;
  auto book = NewBook();
  job::Run(base::Context::Background(), *book, req);

  EXPECT_EQ(book->view().Status, "ok");
  EXPECT_EQ(textos(book->view()).back(), "Fim — concluído");
  EXPECT_EQ(execucaoNoPortal()["status"], "ok");
  ASSERT_EQ(sim.arquivos().size(), 1u);
  EXPECT_EQ(sim.arquivos()[0]["status"], "enviado");
  auto rows = olhar.ListExecucoes("", 50);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(marcaDeHoje(), "");
  EXPECT_EQ(estado(), std::make_pair(std::string("idle"), std::string()));
}

TEST_F(RunTest, NewBookStartsEmptyWithAFreshIdentifier) {
  auto a = NewBook();
  auto b = NewBook();
  EXPECT_NE(a->id(), b->id());
  // A book is already "em_andamento" before Run touches it, so waiting for the status to leave
  // that value is a sound test for the end of a run.
  EXPECT_EQ(a->view(), (View{a->id(), "", "em_andamento", {}}));
}

// Raises the run's cancellation flag from a separate process, as the panel does.
void pedirDeOutroProcesso(const fs::path& db, const std::string& id) {
  // The helper takes the store file and the run's id, in that order. The fatal assertions here
  // leave only this function, not the calling test.
  auto p = platform::Process::Start({.program = VELMARIN_PEDIR_CANCELAMENTO, .args = {db.string(), id}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  // The helper prints only when something went wrong, so each line it yields is recorded as a
  // failure. The output is read to its end before waiting for the exit code.
  while (auto linha = p->readLine()) {
    if (!linha->has_value()) break;
    ADD_FAILURE() << **linha;
  }
  auto code = p->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(RunTest, CancellationDuringTheUploadEndsTheRunAndTellsThePortalNowOrLater) {
  struct caso {
    const char* nome;
    bool outroProcesso;  // else the caller's context ends (the service stopping)
    // The longest time allowed from the request to the final status. With the flag it is one full
    // polling interval plus a margin, 3500 ms; with the context just the margin.
    std::chrono::milliseconds limite;
  };
  // A user's cancellation is told to the portal at once; a stopping service does not wait
  // for the portal and leaves the conclusion to its next start.
  // The watcher reads the flag every 2 seconds; an ended context is seen at once.
  const caso casos[] = {{"flag set by another process", true, 2000ms + 1500ms}, {"caller's context", false, 1500ms}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The 60 s delay far exceeds both limits, so a run that ends in time must have abandoned the
    // upload rather than waited for it.
    sim.injectDelay("PUT", "/r2/", 60s);
    fs::remove_all(destino());
    // Executions from the previous case stay in the simulator, so the check below expects one more
    // than this count.
    const auto antes = sim.execucoes().size();

    const base::Context ctx = base::Context::Background().withCancel();
    auto book = NewBook();
    std::thread run([&] { job::Run(ctx, *book, pedidoZip()); });
    const bool enviando =
        testkit::waitFor([&] { return emOrdem(textos(book->view()), {"Enviando ao R2 em 1 partes de 16 MB"}); }, 30s);
    // Not fatal on purpose: returning from here would destroy a thread not yet joined, which
    // terminates the program. The same reason puts run.join() ahead of the assertion on terminou.
    EXPECT_TRUE(enviando);
    std::this_thread::sleep_for(200ms);  // the upload is under way

    if (c.outroProcesso) {
      // Returns once the helper has exited, so the flag is already stored when the time
      // measurement starts and launching the process does not count against the limit.
      pedirDeOutroProcesso(dbPath(), book->id());
    } else {
      ctx.cancel();
    }
    const auto pedido = std::chrono::steady_clock::now();
    const bool terminou = testkit::waitFor([&] { return book->view().Status != "em_andamento"; }, 10s);
    const auto demora = std::chrono::steady_clock::now() - pedido;
    run.join();
    ASSERT_TRUE(terminou);
    EXPECT_LT(demora, c.limite);

    const auto linhas = textos(book->view());
    EXPECT_EQ(book->view().Status, "cancelada");
    const char* aviso = c.outroProcesso ? "Falha avisada ao painel"
                                        : "Não foi possível avisar o painel agora; o serviço tenta de novo: ";
    // The attempt to tell the portal, successful or not, is logged before the closing line.
    EXPECT_TRUE(emOrdem(linhas, {"Enviando ao R2", aviso, "Fim — cancelada pelo usuário"}));
    EXPECT_EQ(linhas.back(), "Fim — cancelada pelo usuário");

    // The portal: the execution failed as cancelled, and the file's failure was noticed;
    // or, when the service stops, both wait for the later notice.
    ASSERT_EQ(sim.execucoes().size(), antes + 1);
    const auto execucao = sim.execucoes().back();
    const auto arquivo = sim.arquivos().back();
    EXPECT_EQ(arquivo["id"], execucao["arquivo_id"]);
    if (c.outroProcesso) {
      EXPECT_EQ(execucao["status"], "falhou");
      EXPECT_EQ(execucao["mensagem"], "cancelada pelo usuário");
      EXPECT_EQ(arquivo["status"], "falhou");
      EXPECT_EQ(arquivo["mensagem_erro"], "cancelada pelo usuário");
    } else {
      EXPECT_EQ(execucao["status"], "em_andamento");
      EXPECT_NE(arquivo["status"], "falhou");
    }
    EXPECT_FALSE(fs::exists(sim.objeto(arquivo["chave_r2"])));

    // The archive was complete before the upload began, so it stays; nothing else does.
    std::vector<std::string> locais;
    for (const auto& e : fs::directory_iterator(destino())) locais.push_back(e.path().filename().string());
    ASSERT_EQ(locais.size(), 1u);
    EXPECT_EQ(locais[0], arquivo["nome"]);
    EXPECT_EQ(fs::file_size(destino() / locais[0]), arquivo["tamanho_bytes"]);

    const auto [row, stored] = registro(book->id());
    EXPECT_EQ(row.Status, "cancelada");
    EXPECT_EQ(row.Erro, "cancelada pelo usuário");
    // A notice stays pending exactly when the portal was not told, that is, when the caller's
    // context ended the run.
    EXPECT_EQ(pendente(book->id()).has_value(), !c.outroProcesso);
    // Local records do not depend on who cancelled: both cases leave the day marked as cancelled
    // and the backup state idle.
    EXPECT_EQ(marcaDeHoje(), "cancelada");
    EXPECT_EQ(estado(), std::make_pair(std::string("idle"), std::string()));
  }
}

}  // namespace
}  // namespace velmarin::job
