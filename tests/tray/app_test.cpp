/*
 * Tests the tray's App against a recording shell, and fetchState against a server on loopback.
 * Each reading given to refresh reaches Gravadora as a change, and tomar hands over the recorded
 * changes and empties the list, so a check sees only what came after the previous one. poll and
 * animate take their waits as callbacks, so a test can run both loops without sleeping, change the
 * state between steps and end a loop by returning true.
 */
#include "tray/app.h"

#include <gtest/gtest.h>

#include <deque>

#include "http/json.h"
#include "http/served.h"
#include "testkit/testkit.h"

namespace velmarin::tray {
namespace {

using namespace std::chrono_literals;

// The shell as the icon sees it: every change it was given, in order.
class Gravadora : public platform::Bandeja {
 public:
  // One recorded change. A refresh carries dica and an animation frame does not, which is how the
  // frame test tells them apart.
  struct Registro {
    std::optional<std::string> dica;
    std::string figura;  // the picture's file name, "" when it stayed
    std::optional<platform::Balao> balao;
  };

  void alterar(const platform::Alteracao& a) override {
    // The lock lets one thread report changes while another takes them.
    std::lock_guard lock(mu_);
    registros_.push_back({a.dica, a.figura ? a.figura->arquivo.string() : "", a.balao});
  }
  void loop(const base::Context&) override {}

  std::vector<Registro> tomar() {
    std::lock_guard lock(mu_);
    return std::exchange(registros_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Registro> registros_;
};

// Builds three still pictures and as many frames as asked; 0 means no animation. Each frame has
// its own delay, 100, 101 and 102 ms for three, so a recorded wait shows which frame was up.
Figuras figuras(int quadros) {
  Figuras f;
  for (const char* k : {"idle", "running", "error"}) f.icons[k] = platform::Icone{.arquivo = std::string(k) + ".ico"};
  for (int i = 0; i < quadros; ++i) {
    f.frames.push_back(platform::Icone{.arquivo = "sync_" + std::to_string(i) + ".ico"});
    f.delays.push_back(std::chrono::milliseconds(100 + i));
  }
  return f;
}

const Leitura kOcioso{"idle", "ocioso"};
const Leitura kRodando{"running", "rodando"};
const Leitura kErro{"error", "erro"};

TEST(Refresh, BalloonsOnlyOnChangesAfterTheFirstReading) {
  Gravadora casca;
  App app(figuras(0), "base");
  app.ligar(casca);
  EXPECT_EQ(app.status(), "base");

  // Each reading gives one record, so r[i] belongs to the reading at place i in this list.
  for (const Leitura& l : {kErro, kOcioso, kRodando, kRodando, kOcioso, kErro, kOcioso}) app.refresh(l);
  const auto r = casca.tomar();
  ASSERT_EQ(r.size(), 7u);
  // First reading: the service was down at start; the picture changes silently.
  EXPECT_EQ(r[0].figura, "error.ico");
  EXPECT_FALSE(r[0].balao);
  EXPECT_EQ(r[1].figura, "idle.ico");
  EXPECT_FALSE(r[1].balao) << "the service's return is silent";
  EXPECT_EQ(r[2].figura, "running.ico") << "no animation: the still green cloud";
  EXPECT_EQ(r[2].balao->titulo, "Backup em andamento");
  EXPECT_EQ(r[2].balao->texto, "rodando");
  EXPECT_EQ(r[3].figura, "");
  EXPECT_FALSE(r[3].balao) << "the same key twice raises nothing";
  EXPECT_EQ(r[4].balao->titulo, "Backup concluído");
  EXPECT_EQ(r[5].balao->simbolo, platform::SimboloBalao::Erro);
  EXPECT_FALSE(r[6].balao);
  // The tooltip is sent on every refresh, even when key and picture stay as they were.
  for (const auto& x : r) EXPECT_TRUE(x.dica.has_value());
  EXPECT_EQ(app.status(), "ocioso");
}

TEST(Refresh, AKeyWithoutItsPictureShowsTheErrorOne) {
  Figuras f = figuras(0);
  f.icons.erase("running");
  Gravadora casca;
  App app(std::move(f), "base");
  app.ligar(casca);
  app.refresh(kRodando);
  EXPECT_EQ(casca.tomar().at(0).figura, "error.ico");
}

TEST(Poll, ReadsAtOnceThenEveryTwoSecondsUntilTheIconEnds) {
  Gravadora casca;
  App app(figuras(0), "base");
  app.ligar(casca);
  std::deque<Leitura> leituras = {kOcioso, kRodando, kRodando, kErro};
  std::vector<std::chrono::milliseconds> esperas;
  int lidas = 0;
  app.poll(
      [&] {
        ++lidas;
        Leitura l = leituras.front();
        leituras.pop_front();
        return l;
      },
      [&](std::chrono::milliseconds d) {
        esperas.push_back(d);
        // Ending here also keeps the reader from calling front() on an empty deque.
        return leituras.empty();  // the icon ends after the last reading
      });
  EXPECT_EQ(lidas, 4);
  // There is one wait after each reading, the last included, so four readings give four waits.
  EXPECT_EQ(esperas, std::vector<std::chrono::milliseconds>(4, 2000ms));
  EXPECT_EQ(casca.tomar().size(), 4u);
  EXPECT_EQ(app.status(), "erro");
}

TEST(Animate, FramesCycleWhileRunningAndStopWhenTheStateChanges) {
  Gravadora casca;
  App app(figuras(3), "base");
  app.ligar(casca);
  app.refresh(kOcioso);
  app.refresh(kRodando);
  // Record 0 is the idle refresh and record 1 the running one, which leaves the picture alone
  // because frames exist.
  EXPECT_EQ(casca.tomar().at(1).figura, "") << "the animation owns the running picture";

  // The waits drive the story: four frames of a run, which ends during the fourth one's
  // delay; two idle looks; then a new run.
  std::vector<std::chrono::milliseconds> esperas;
  // The callback runs after a frame is shown, so a refresh made inside it is recorded between two
  // frames. The count of waits so far picks the moment of each change.
  app.animate([&](std::chrono::milliseconds d) {
    esperas.push_back(d);
    if (esperas.size() == 4) app.refresh(kOcioso);   // ends while frame 0 is up again
    if (esperas.size() == 6) app.refresh(kRodando);  // a new run after two idle looks
    return esperas.size() == 8;
  });
  // Waits 1 to 4 are the delays of frames 0, 1, 2 and 0. Waits 5 and 6 are the 250 ms looks while
  // idle, and waits 7 and 8 are frames 0 and 1 of the new run, where the callback ends the loop.
  EXPECT_EQ(esperas, (std::vector<std::chrono::milliseconds>{100ms, 101ms, 102ms, 100ms, 250ms, 250ms, 100ms, 101ms}));
  std::vector<std::string> quadros;
  for (const auto& r : casca.tomar()) {
    if (!r.dica) quadros.push_back(r.figura);
    if (r.dica) quadros.push_back("refresh:" + r.figura);
  }
  EXPECT_EQ(quadros, (std::vector<std::string>{"sync_0.ico", "sync_1.ico", "sync_2.ico", "sync_0.ico",
                                               "refresh:idle.ico", "refresh:", "sync_0.ico", "sync_1.ico"}))
      << "no frame after the run ended; the next run starts at frame 0";
}

TEST(Animate, WithoutFramesReturnsAtOnce) {
  Gravadora casca;
  App app(figuras(0), "base");
  app.ligar(casca);
  app.refresh(kRodando);
  bool esperou = false;
  // The assignment also returns true, so an unexpected wait would be noted and would end the loop
  // instead of hanging the test.
  app.animate([&](std::chrono::milliseconds) { return esperou = true; });
  EXPECT_FALSE(esperou);
}

// The exchange with a service on loopback, as the polling makes it.
TEST(FetchState, ReadsTheServiceOverLoopbackAndAClosedPortAsUnavailable) {
  http::Router mux;
  std::string corpo = R"({"status":"conectado","backup":"running","backupMessage":"Docs\nEnviando"})";
  mux.handle("GET", "/api/status", [&](const http::Request&, http::Response& res) {
    // The 503 is deliberate: the reading has to follow the body, which still says conectado and
    // running.
    res.status = 503;
    res.body = corpo;
  });
  int porta = 0;
  {
    // The server lives only in this block. Once it is gone, the same port number, kept in porta,
    // serves as the closed port for the second reading.
    http::Served servico(std::move(mux));
    porta = servico.port();
    const testkit::ScopedEnv addr("VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(porta));
    const Leitura l = fetchState(base::Context::Background());
    EXPECT_EQ(l.chave, "running");
    EXPECT_TRUE(l.dica.ends_with("executando rotina\nDocs\nEnviando")) << l.dica;
  }
  const testkit::ScopedEnv addr("VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(porta));
  const Leitura l = fetchState(base::Context::Background());
  EXPECT_EQ(l.chave, "error");
  EXPECT_TRUE(l.dica.ends_with("\nserviço indisponível")) << l.dica;
}

}  // namespace
}  // namespace velmarin::tray
