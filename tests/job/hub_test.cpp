// The panel's run hub: one manual run at a time, its view while and after it
// runs, run identifiers, and a run that outlives the panel window and its store.

#include "job/hub.h"

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace velmarin::job {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::RunTest;
using testing::textos;

TEST(RunIdentifiers, VersionFourUUIDsInLowerCaseHex) {
  const std::regex forma("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> vistos;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = novoIDExecucao();
    ASSERT_TRUE(std::regex_match(id, forma)) << id;
    vistos.insert(id);
  }
  EXPECT_EQ(vistos.size(), 2000u);
}

// Waits until the hub's current run has left "em_andamento" and the hub is free
// again: the page sees the final status before the run's thread has finished its
// ending writes, and until then a new start is refused.
View esperarFim(const Hub& hub) {
  std::optional<View> v;
  testkit::waitFor([&] { return (v = hub.Atual("")) && v->Status != "em_andamento" && !hub.Rodando(); }, 30s);
  EXPECT_TRUE(v.has_value());
  return v.value_or(View{});
}

TEST_F(RunTest, HubRunsOneManualRunAtATimeAndKeepsTheLastOneVisible) {
  auto hub = NewHub();
  EXPECT_FALSE(hub->Atual("").has_value());

  sim.injectDelay("POST", "/execucoes", 1500ms);  // keeps the first run busy
  Request req = pedidoZip();
  req.Origem = "";
  auto primeiro = hub->Start(req);
  ASSERT_TRUE(primeiro.has_value()) << primeiro.error().text();
  EXPECT_EQ(primeiro->Nome, "Documentos");
  EXPECT_EQ(primeiro->Status, "em_andamento");

  auto segundo = hub->Start(req);
  ASSERT_FALSE(segundo.has_value());
  EXPECT_TRUE(base::is(segundo.error(), ErrEmExecucao));
  EXPECT_EQ(segundo.error().text(), "já existe uma rotina em execução");
  ASSERT_TRUE(hub->Atual("").has_value());
  EXPECT_EQ(hub->Atual("")->ID, primeiro->ID);

  const View fim = esperarFim(*hub);
  EXPECT_EQ(fim.ID, primeiro->ID);
  EXPECT_EQ(fim.Status, "ok");
  ASSERT_FALSE(fim.Linhas.empty());
  // An empty origin is a manual run.
  EXPECT_EQ(fim.Linhas.front().Texto, "Início — Documentos (manual)");
  EXPECT_EQ(fim.Linhas.back().Texto, "Fim — concluído");
  EXPECT_EQ(registro(fim.ID).first.Origem, "manual");
  EXPECT_EQ(sim.execucoes().size(), 1u);

  // The ended run stays visible under its own id and under "", not under another.
  EXPECT_EQ(hub->Atual(primeiro->ID), fim);
  EXPECT_FALSE(hub->Atual(novoIDExecucao()).has_value());

  // Once it ended, the next start replaces it.
  auto terceiro = hub->Start(req);
  ASSERT_TRUE(terceiro.has_value()) << terceiro.error().text();
  EXPECT_NE(terceiro->ID, primeiro->ID);
  EXPECT_FALSE(hub->Atual(primeiro->ID).has_value());
  EXPECT_EQ(esperarFim(*hub).Status, "ok");
}

TEST_F(RunTest, ConcurrentStartsBeginExactlyOneRun) {
  auto hub = NewHub();
  sim.injectDelay("POST", "/execucoes", 1000ms);
  const Request req = pedidoZip();
  std::atomic<int> iniciados = 0, recusados = 0;
  {
    std::vector<std::jthread> pedidos;
    for (int i = 0; i < 6; ++i) {
      pedidos.emplace_back([&] {
        auto r = hub->Start(req);
        (r ? iniciados : recusados) += 1;
        if (!r) {
          EXPECT_TRUE(base::is(r.error(), ErrEmExecucao));
        }
      });
    }
  }
  EXPECT_EQ(iniciados, 1);
  EXPECT_EQ(recusados, 5);
  EXPECT_EQ(esperarFim(*hub).Status, "ok");
  EXPECT_EQ(sim.execucoes().size(), 1u);
}

TEST_F(RunTest, ManualRunFinishesItsRecordAfterThePanelClosesItsStoreAndHub) {
  sim.injectDelay("POST", "/execucoes", 1000ms);
  std::string id;
  {
    auto hub = NewHub();
    auto v = hub->Start(pedidoZip());
    ASSERT_TRUE(v.has_value()) << v.error().text();
    id = v->ID;
    // The panel window closes mid-run: its store is closed, and its hub waits for the run,
    // which writes through a handle of its own.
    loja->Close();
  }
  const bool gravado = testkit::waitFor(
      [&] {
        auto r = olhar.Execucao(id);
        return r && r->first.Status != "em_andamento" && estado().first != "running";
      },
      30s);
  ASSERT_TRUE(gravado);
  const auto [row, stored] = registro(id);
  EXPECT_EQ(row.Status, "ok");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().Texto, "Fim — concluído");
  EXPECT_EQ(marcaDeHoje(), "ok");
  EXPECT_EQ(estado(), std::make_pair(std::string("idle"), std::string()));
  EXPECT_EQ(execucaoNoPortal()["status"], "ok");
}

TEST(LiveLog, ViewIsACopyAndItsJSONKeepsThePageKeys) {
  logBook book("b1", "Documentos");
  book.add("primeira");
  const View antes = book.view();
  book.add("segunda");
  book.setStatus("ok");
  EXPECT_EQ(antes.Linhas.size(), 1u);
  EXPECT_EQ(antes.Status, "em_andamento");
  const View depois = book.view();
  ASSERT_EQ(depois.Linhas.size(), 2u);
  EXPECT_TRUE(std::regex_match(depois.Linhas[0].Hora, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));

  const nlohmann::ordered_json j = depois;
  EXPECT_EQ(j.dump(), R"({"id":"b1","nome":"Documentos","status":"ok","linhas":[{"hora":")" + depois.Linhas[0].Hora +
                          R"(","texto":"primeira"},{"hora":")" + depois.Linhas[1].Hora + R"(","texto":"segunda"}]})");
  EXPECT_EQ(nlohmann::ordered_json(View{}).dump(), R"({"id":"","nome":"","status":"","linhas":[]})");
}

}  // namespace
}  // namespace velmarin::job
