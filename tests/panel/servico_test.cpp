// The panel cancelling a run that the service started: the only path between them is the
// run's flag in the shared store, which the service's run polls.

#include "cloud/client.h"
#include "e2e/service_fixture.h"
#include "panel/panel.h"
#include "panel/session.h"

namespace velmarin::paneltest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr auto kLimite = 60s;

class PainelEServico : public e2e::ServiceSandbox {};

TEST_F(PainelEServico, ThePanelCancelsARunOfTheServiceWhichEndsItItself) {
  fs::create_directories(root_ / "dados");
  testkit::writeFile(root_ / "dados" / "a.txt", "a");
  saveToken();
  addZipRoutine(root_ / "dados", root_ / "destino");
  sim_.injectDelay("POST", "/execucoes", 10min);  // the scheduled run waits at the portal
  startService();
  ASSERT_TRUE(waitUntilServing());

  const auto env = asService();
  auto db = std::make_shared<store::DB>(openStore());
  std::string id;
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        auto lista = db->ListExecucoes("", 50);
        if (!lista || lista->empty() || received("POST", "/execucoes") == 0) return false;
        id = lista->front().ID;
        return true;
      },
      kLimite));

  const cloud::Client client = cloud::New(sim_.portalURL(), "1.0.27");
  const std::unique_ptr<panel::Session> session = panel::NewSession(client, db);
  auto servidor = panel::ServeUI(panel::PaginaEmbutida(), *session);
  ASSERT_TRUE(servidor) << servidor.error().text();
  const int porta = std::stoi((*servidor)->BaseURL().substr(std::string("http://127.0.0.1:").size()));
  const testhttp::Answer a = testhttp::request(porta, "POST", "/api/execucoes/" + id + "/cancelar",
                                               "X-Velmarin-Chave: " + (*servidor)->Chave() + "\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Json::parse(a.body, nullptr, false), (Json{{"ok", true}})) << a.body;

  auto r = db->Execucao(id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first.Status, "cancelada");
  EXPECT_EQ(r->first.Origem, "agendada");
  EXPECT_EQ(r->first.Erro, "cancelada pelo usuário");
  // Written by the service's run as it ended: the panel did not have to force the record.
  ASSERT_FALSE(r->second.empty());
  EXPECT_EQ(r->second.back().Texto, "Fim — cancelada pelo usuário");
  EXPECT_TRUE(testkit::waitFor([&] { return backupState() == "idle"; }, kLimite));

  (*servidor)->Stop();
  sim_.releaseDelays();
  signalService(SIGTERM);
  EXPECT_EQ(waitExit(kLimite), 0);
}

}  // namespace
}  // namespace velmarin::paneltest
