// Run control and history through the panel's API with real runs against the portal
// simulator: start, follow, history, every refusal's text, cancellation (honoured by the
// run, or forced once its process does not react) and deletion.

#include <atomic>

#include "fixture.h"
#include "job/hub.h"

namespace velmarin::paneltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimite = 60s;
// A std::string and not a plain character pointer, so that it can be joined to a route with +.
const std::string kChaveExecucao = "6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";

class Execucoes : public PanelTest {
 protected:
  // Saves the routine through the panel's own route, so that window, local store and portal all
  // know it, as after a real save. The token goes in before the window opens.
  void SetUp() override {
    PanelTest::SetUp();
    fs::create_directories(dados_);
    testkit::writeFile(dados_ / "a.txt", "conteúdo");
    ASSERT_TRUE(secret::Save(kTokenAceito));
    abrir();
    const Json rotina{{"chave", kChaveExecucao},
                      {"tipo", "zip_arquivos"},
                      {"nome", "Documentos"},
                      {"horario", "07:00"},
                      {"quantidade_arquivos", 7},
                      {"retencao_dias", 30},
                      {"ativo", true},
                      {"config", Json{{"itens", Json::array({{{"tipo", "pasta"}, {"caminho", dados_.string()}}})}}}};
    const Json salvo = json("POST", "/api/configuracao",
                            Json{{"pasta_destino", destino_.string()}, {"rotinas", Json::array({rotina})}}.dump());
    ASSERT_EQ(salvo["tela"], "config") << salvo.dump();
  }

  Json executar(const std::string& chave) { return json("POST", "/api/executar", Json{{"chave", chave}}.dump()); }
  Json registro(const std::string& id) { return json("GET", "/api/execucoes/" + id); }

  // The run's record once it exists and has left "em_andamento".
  Json esperarFim(const std::string& id) {
    // Lives outside the condition so that the last answer is still there to return, or to print
    // when the wait runs out.
    Json r;
    EXPECT_TRUE(testkit::waitFor(
        [&] {
          // An answer without "status", such as the one for a record that does not exist yet,
          // counts as empty and means waiting on.
          const std::string status = (r = registro(id)).value("status", "");
          return !status.empty() && status != "em_andamento";
        },
        kLimite))
        << r.dump();
    return r;
  }

  // A run of the routine held at its first portal call until the simulator lets it go.
  std::string iniciarRetida() {
    // Set before the start so that the run cannot get past its first call. Callers end the wait
    // with releaseDelays or by cancelling.
    sim_.injectDelay("POST", "/execucoes", 10min);
    const Json v = executar(kChaveExecucao);
    EXPECT_EQ(v.value("status", ""), "em_andamento") << v.dump();
    return v.value("id", "");
  }

  fs::path dados_ = root_ / "dados";
  fs::path destino_ = root_ / "destino";
};

TEST_F(Execucoes, ManualRunIsFollowedThroughItsRecordAndStaysInTheHistory) {
  sim_.injectDelay("POST", "/execucoes", 10min);
  // The key as posted may differ in letter case from the stored one.
  const Json inicio = executar("6F1D2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B");
  ASSERT_EQ(inicio["status"], "em_andamento") << inicio.dump();
  EXPECT_EQ(inicio["nome"], "Documentos");
  const std::string id = inicio["id"];

  // While it waits for the portal: the first lines, still running, also for the live view.
  Json durante;
  // A record with fewer than two lines may just mean that the run has barely begun, so the test
  // polls before looking at the details.
  ASSERT_TRUE(testkit::waitFor([&] { return (durante = registro(id))["linhas"].size() >= 2; }, kLimite))
      << durante.dump();
  EXPECT_EQ(durante["status"], "em_andamento");
  EXPECT_EQ(durante["fim"], "");
  EXPECT_EQ(durante["linhas"][0]["texto"], "Início — Documentos (manual)");
  // Without an id the route answers for the current run, which is what a live view needs.
  EXPECT_EQ(json("GET", "/api/executar")["status"], "em_andamento");

  sim_.releaseDelays();
  const Json fim = esperarFim(id);
  EXPECT_EQ(fim["status"], "ok") << fim.dump();
  EXPECT_EQ(fim["origem"], "manual");
  EXPECT_EQ(fim["chave"], kChaveExecucao);
  EXPECT_EQ(fim["falha"], "");
  EXPECT_NE(fim["fim"], "");
  EXPECT_GT(fim["linhas"].size(), durante["linhas"].size());
  EXPECT_EQ(fim["linhas"].back()["texto"], "Fim — concluído");
  EXPECT_EQ(std::distance(fs::directory_iterator(destino_), {}), 1) << "the archive's local copy";

  EXPECT_EQ(json("GET", "/api/executar?id=" + id)["status"], "ok");
  // An id just made belongs to no run: the answer is the idle form with empty fields and no error.
  EXPECT_EQ(json("GET", "/api/executar?id=" + job::novoIDExecucao()),
            (Json{{"id", ""}, {"nome", ""}, {"status", "ocioso"}, {"linhas", Json::array()}}));

  const Json historico = json("GET", "/api/execucoes?chave=" + kChaveExecucao);
  ASSERT_EQ(historico["execucoes"].size(), 1u) << historico.dump();
  const Json& e = historico["execucoes"][0];
  EXPECT_EQ(e["id"], id);
  EXPECT_EQ(e["status"], "ok");
  EXPECT_FALSE(e.contains("erro")) << "an empty error is left out";
  EXPECT_EQ(json("GET", "/api/execucoes?chave=outra"), (Json{{"execucoes", Json::array()}}));
  EXPECT_EQ(json("GET", "/api/execucoes")["execucoes"].size(), 1u);
}

TEST_F(Execucoes, RefusalsAnswerTheirTexts) {
  // This routine is added straight to the portal, so the local store has no configuration to run
  // it from.
  const std::string soNoPortal = sim_.addRotina(kTokenAceito, {.id = "",
                                                               .chave = "a0000000-0000-4000-8000-000000000001",
                                                               .tipo = "zip_arquivos",
                                                               .nome = "Só no portal",
                                                               .horario = "08:00"});
  ASSERT_FALSE(soNoPortal.empty());
  struct Caso {
    std::string nome, metodo, rota, corpo, erro;
  };
  // Deleting an id that does not exist is refused with the same words as deleting a run in
  // progress, unlike reading its log, which says that it was not found.
  const Caso casos[] = {
      {"body not JSON", "POST", "/api/executar", "{", "Rotina inválida."},
      {"empty key", "POST", "/api/executar", R"({"chave":""})", "Rotina inválida."},
      {"key not a text", "POST", "/api/executar", R"({"chave":7})", "Rotina inválida."},
      {"routine only in the portal", "POST", "/api/executar", R"({"chave":"a0000000-0000-4000-8000-000000000001"})",
       "Salve a configuração antes de executar."},
      {"log of an unknown id", "GET", "/api/execucoes/nao-existe", "", "Execução não encontrada."},
      {"delete an unknown id", "POST", "/api/execucoes/nao-existe/excluir", "",
       "Execução em andamento. Cancele antes de excluir."},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(json(c.metodo, c.rota, c.corpo), (Json{{"erro", c.erro}}));
  }
  EXPECT_EQ(json("GET", "/api/execucoes"), (Json{{"execucoes", Json::array()}})) << "none of them started a run";

  // Another process's run, seen through the shared state.
  ASSERT_TRUE(db_->SetBackupState(store::kRunning, "ERP\nIniciando"));
  // This window has started nothing; the shared state alone is enough to refuse.
  EXPECT_EQ(executar(kChaveExecucao),
            (Json{{"erro", "Já existe uma rotina em execução. Aguarde terminar ou cancele no Log."}}));
  // Set back to idle, or the start just below would be refused too.
  ASSERT_TRUE(db_->SetBackupState(store::kIdle, ""));

  // This window's own run, when the shared state does not (yet) say so.
  const std::string id = iniciarRetida();
  // Held at the portal, past every step that publishes the state.
  ASSERT_TRUE(testkit::waitFor([&] { return !recebidos("POST", "/execucoes").empty(); }, kLimite));
  // Hides the running job from the shared state, so the refusal can come only from the window's
  // own knowledge. Its text differs from the one above, which shows which of the two checks
  // answered.
  ASSERT_TRUE(db_->SetBackupState(store::kIdle, ""));
  EXPECT_EQ(executar(kChaveExecucao), (Json{{"erro", "já existe uma rotina em execução"}}));
  EXPECT_EQ(json("POST", "/api/execucoes/" + id + "/excluir"),
            (Json{{"erro", "Execução em andamento. Cancele antes de excluir."}}));
  sim_.releaseDelays();
  EXPECT_EQ(esperarFim(id)["status"], "ok");
}

TEST_F(Execucoes, AStoredPasswordThatCannotBeUnprotectedStopsTheStart) {
  auto rotinas = db_->ListConfig();
  ASSERT_TRUE(rotinas && rotinas->size() == 1);
  (*rotinas)[0].Senha = {'V', 'M', 'K', '1', 0, 1, 2};
  // Everything but the password is as it was saved, so the refusal can have no other cause. It
  // comes as an answer to the start itself, not as a failed run.
  ASSERT_TRUE(db_->SaveConfig(*rotinas));
  EXPECT_EQ(executar(kChaveExecucao), (Json{{"erro", "Não foi possível ler a senha salva."}}));
}

TEST_F(Execucoes, RunsThatCannotDeliverEndFailedWithTheReason) {
  struct Caso {
    std::string nome;
    std::function<void()> preparar;
    std::string chave, falha;
  };
  const std::string semPortal = "b0000000-0000-4000-8000-000000000002";
  // The order of steps isolates each cause. The first case opens a window and reads nothing; the
  // second reads the session, so the folder is known again and only the routine's absence from the
  // portal remains.
  const Caso casos[] = {
      // A new window that never read the portal's configuration knows no folder.
      {"no destination folder", [&] { abrir(); }, kChaveExecucao,
       "sem pasta: escolha e salve a pasta do backup antes de executar"},
      {"routine never saved in the portal",
       [&] {
         auto rotinas = db_->ListConfig();
         ASSERT_TRUE(rotinas);
         // Copies the saved routine and changes just its key, so the copy is a complete local
         // configuration that the portal has never seen.
         rotinas->push_back(rotinas->front());
         rotinas->back().Chave = semPortal;
         ASSERT_TRUE(db_->SaveConfig(*rotinas));
         EXPECT_EQ(json("GET", "/api/session")["tela"], "config");
       },
       semPortal, "salve a rotina no painel antes de executar"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    c.preparar();
    const Json v = executar(c.chave);
    // These are not refusals: the run starts, gets an id, and the reason is found in its record
    // once it has ended.
    ASSERT_TRUE(v.contains("id")) << v.dump();
    const Json fim = esperarFim(v["id"]);
    EXPECT_EQ(fim["status"], "falhou");
    EXPECT_EQ(fim["falha"], c.falha);
  }
}

TEST_F(Execucoes, WithoutAStoreEveryRouteThatNeedsItSaysSo) {
  session_ = panel::NewSession(*client_, nullptr);
  auto s = panel::ServeUI(panel::PaginaEmbutida(), *session_);
  ASSERT_TRUE(s) << s.error().text();
  servidor_->Stop();
  // From here on the requests of json() go to the server whose session has no store.
  servidor_ = std::move(*s);
  for (const auto& [metodo, rota, corpo] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/executar", Json{{"chave", kChaveExecucao}}.dump()},
           {"GET", "/api/execucoes/x", ""},
           {"POST", "/api/execucoes/x/cancelar", ""},
           {"POST", "/api/execucoes/x/excluir", ""}}) {
    SCOPED_TRACE(rota);
    EXPECT_EQ(json(metodo, rota, corpo), (Json{{"erro", "Banco local indisponível."}}));
  }
  // The history is the exception: without a store it answers an empty list and no error.
  EXPECT_EQ(json("GET", "/api/execucoes"), (Json{{"execucoes", Json::array()}}));
}

TEST_F(Execucoes, CancelledRunEndsAsCancelledAndCanThenBeDeletedWithItsLines) {
  const std::string id = iniciarRetida();
  // Cancels only once the run has published its state, so that the return to "idle" below is a
  // real change.
  ASSERT_TRUE(testkit::waitFor([&] { return db_->BackupState().value_or("") == "running"; }, kLimite));
  EXPECT_EQ(json("POST", "/api/execucoes/" + id + "/cancelar"), (Json{{"ok", true}}));
  // Read without waiting: the cancel route answers only after the record has reached its end.
  const Json fim = registro(id);
  EXPECT_EQ(fim["status"], "cancelada");
  EXPECT_EQ(fim["falha"], "cancelada pelo usuário");
  // The run itself ended it, not the panel's forced step.
  EXPECT_EQ(fim["linhas"].back()["texto"], "Fim — cancelada pelo usuário");
  EXPECT_TRUE(testkit::waitFor([&] { return db_->BackupState().value_or("") == "idle"; }, kLimite));

  // Cancelling a finished run changes nothing.
  EXPECT_EQ(json("POST", "/api/execucoes/" + id + "/cancelar"), (Json{{"ok", true}}));
  // The whole record is compared, so a second cancel may not add a line or move the end time
  // either.
  EXPECT_EQ(registro(id), fim);

  EXPECT_EQ(json("POST", "/api/execucoes/" + id + "/excluir"), (Json{{"ok", true}}));
  EXPECT_EQ(registro(id), (Json{{"erro", "Execução não encontrada."}}));
  EXPECT_EQ(json("GET", "/api/execucoes"), (Json{{"execucoes", Json::array()}}));
}

// A run whose process is gone: its record still says "em_andamento" and the shared state
// "running", and nobody polls its flag.
class CancelamentoForcado : public Execucoes {
 protected:
  void SetUp() override {
    Execucoes::SetUp();
    // Written straight to the store, with no job behind it, so nothing will react to a request to
    // cancel.
    ASSERT_TRUE(db_->IniciarExecucao(
        store::Execucao{.ID = "orfa", .Chave = kChaveExecucao, .Nome = "Documentos", .Origem = "agendada"}));
    ASSERT_TRUE(db_->SetBackupState(store::kRunning, "Documentos\nIniciando"));
  }
  // The replaced wait runs while the panel serves the request and the test's thread reads the
  // count, hence atomic.
  std::atomic<int> esperas = 0;
};

TEST_F(CancelamentoForcado, AfterSixteenLooksTheRecordIsForcedAndTheStateFreed) {
  // Takes the place of the real pause and returns at once; false means that the window is still
  // there and the wait goes on. The 16 pauses of 500 ms would otherwise take 8 seconds.
  session_->SetEsperaCancelamento([this](const base::Context&, std::chrono::steady_clock::duration d) {
    EXPECT_EQ(d, 500ms);
    ++esperas;
    return false;
  });
  EXPECT_EQ(json("POST", "/api/execucoes/orfa/cancelar"), (Json{{"ok", true}}));
  EXPECT_EQ(esperas, 16);
  const Json r = registro("orfa");
  EXPECT_EQ(r["status"], "cancelada");
  EXPECT_EQ(r["falha"], "cancelada pelo usuário");
  EXPECT_NE(r["fim"], "");
  // Freed together with the record; a state left at "running" would refuse every later start.
  EXPECT_EQ(db_->BackupState().value_or(""), "idle");
}

TEST_F(CancelamentoForcado, AWindowThatGoesAwayWhileWaitingLeavesTheRecordAlone) {
  session_->SetEsperaCancelamento([this](const base::Context&, std::chrono::steady_clock::duration) {
    // The count is raised before it is compared: calls one and two return false, the third returns
    // true and ends the wait.
    return ++esperas == 3;  // the window closes during the third pause
  });
  // Uses the raw answer because a window that goes away need not leave a JSON body to parse.
  const testhttp::Answer a = chamar("POST", "/api/execucoes/orfa/cancelar");
  EXPECT_EQ(a.body.find("ok"), std::string::npos) << a.body;
  EXPECT_EQ(esperas, 3);
  // Giving up is not the same as waiting to the end: neither the record nor the shared state is
  // forced, as the run may still be alive elsewhere.
  EXPECT_EQ(registro("orfa")["status"], "em_andamento");
  EXPECT_EQ(db_->BackupState().value_or(""), "running");
  auto pedido = db_->CancelamentoPedido("orfa");
  EXPECT_TRUE(pedido && *pedido) << "the flag stays raised for the run's own process";
}

}  // namespace
}  // namespace velmarin::paneltest
