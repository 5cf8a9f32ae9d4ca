// The writes that end a run when the store will not take them: tried again until they
// land while the process goes on, given up at once (and said so) when it is stopping, and
// every bookkeeping failure written to the run's Diario.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "job/run.h"
#include "platform/path.h"
#include "run_fixture.h"

namespace velmarin::job {
namespace {

using namespace std::chrono_literals;
using testing::RunTest;

// A log sink that keeps the lines.
class Linhas {
 public:
  base::LogSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      linhas_.emplace_back(l);
    };
  }
  bool tem(const std::string& linha) const {
    std::lock_guard lock(mu_);
    return std::ranges::find(linhas_, linha) != linhas_.end();
  }
  // The lines about the writes that end the run (the watcher may add its own meanwhile).
  std::vector<std::string> doFim() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : linhas_) {
      if (l.find(": gravação de ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> linhas_;
};

TEST_F(RunTest, TheEndingWritesWaitOutABusyStore) {
  // The portal holds the conclusion until the store is locked, so the run's last writes
  // meet the lock; the lock goes away during the first pause between tries.
  sim.injectDelay("POST", "/concluir", 60s);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(platform::toUtf8(dbPath()).c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 10000);
  std::vector<std::chrono::steady_clock::duration> pausas;
  const Espera espera = [&](const base::Context& ctx, std::chrono::steady_clock::duration d) {
    pausas.push_back(d);
    if (pausas.size() == 1) {
      EXPECT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return ctx.done();
  };
  Linhas diario;
  Request req = pedidoZip();
  req.Diario = diario.sink();
  auto book = NewBook();
  std::thread run([&] { job::Run(base::Context::Background(), *book, req, espera); });
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        const auto r = sim.recebidos();
        return !r.empty() && r.back().path.ends_with("/concluir");
      },
      30s));
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sim.releaseDelays();
  run.join();
  sqlite3_close(raw);

  EXPECT_EQ(pausas, std::vector<std::chrono::steady_clock::duration>{1s});
  const std::string id = book->id();
  EXPECT_EQ(diario.doFim(),
            (std::vector<std::string>{"execução " + id + ": gravação de marca do dia falhou: database is locked",
                                      "execução " + id + ": gravação de marca do dia concluída na tentativa 2"}));
  // The delivery's own last write met the lock too; it is not retried, but it is not silent.
  EXPECT_TRUE(diario.tem("execução " + id + ": gravar a conclusão avisada ao painel: database is locked"));
  EXPECT_EQ(registro(id).first.Status, "ok");
  EXPECT_EQ(marcaDeHoje(), "ok");
  EXPECT_EQ(estado(), std::make_pair(std::string("idle"), std::string()));
}

TEST_F(RunTest, AStoppingProcessGivesTheEndingWritesUpAndSaysSo) {
  // The upload hangs; meanwhile the store becomes unusable, then the process stops.
  sim.injectDelay("PUT", "/r2/", 60s);
  Linhas diario;
  Request req = pedidoZip();
  req.Diario = diario.sink();
  int pausas = 0;
  const Espera espera = [&](const base::Context&, std::chrono::steady_clock::duration) {
    ++pausas;
    return true;
  };
  const base::Context ctx = base::Context::Background().withCancel();
  auto book = NewBook();
  std::thread run([&] { job::Run(ctx, *book, req, espera); });
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        const auto r = sim.recebidos();
        return !r.empty() && r.back().method == "PUT";
      },
      30s));
  loja->Close();
  ctx.cancel();
  run.join();

  EXPECT_EQ(book->view().Status, "cancelada");
  EXPECT_EQ(pausas, 0);  // no pause at all once the process stops
  const std::string id = book->id();
  EXPECT_EQ(diario.doFim(),
            (std::vector<std::string>{
                "execução " + id + ": gravação de marca do dia falhou: banco local fechado",
                "execução " + id +
                    ": gravação de marca do dia abandonada depois de 1 tentativa(s): o processo "
                    "está parando",
                "execução " + id + ": gravação de status final abandonada: o processo está parando",
                "execução " + id + ": gravação de estado do backup abandonada: o processo está parando"}));
  // Nothing reached the store: the next start repairs the run left in progress.
  EXPECT_EQ(registro(id).first.Status, "em_andamento");
}

}  // namespace
}  // namespace velmarin::job
