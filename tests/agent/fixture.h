#pragma once

// The schedule loop's surroundings as in the service: a data folder of its own (store
// file and token file), the portal simulator over loopback as the portal, a private lock
// folder, and a store handle on the default path. Runs are recorded by a stand-in that
// may leave a day mark behind as the run lifecycle would; the real run is used where a
// test says so.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agenda.h"
#include "agent/relogio.h"
#include "base/timefmt.h"
#include "cloud/client.h"
#include "portal-sim/simulator.h"
#include "secret/vault.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::agent::testing {

inline constexpr const char* kToken = "tok-padaria";

// Today's date at the given local time of day.
inline base::SysTime hoje(int hora, int minuto, int segundo = 0) {
  const std::time_t agora = std::time(nullptr);
  std::tm tm{};
  localtime_r(&agora, &tm);
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  tm.tm_sec = segundo;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline std::string diaDeHoje() { return base::dayLocal(std::chrono::system_clock::now()); }

// Ticks only when the test says so, and counts how often the loop looked for a tick.
class TickerManual {
 public:
  void tick() {
    std::lock_guard lock(mu_);
    pendente_ = true;
  }
  int consultas() const {
    std::lock_guard lock(mu_);
    return consultas_;
  }
  // True once the last tick was taken and the loop looked again after it: the pass that
  // tick started has ended.
  bool tickAtendido() const {
    std::lock_guard lock(mu_);
    return !pendente_ && consultas_ > consultaDoTick_;
  }
  long long periodo() const {
    std::lock_guard lock(mu_);
    return periodo_;
  }

  // A clock fixed at `agora` whose tickers are this one.
  Relogio relogio(base::SysTime agora) {
    struct proxy final : Ticker {
      TickerManual* dono;
      explicit proxy(TickerManual* d) : dono(d) {}
      bool tomar() override { return dono->tomar(); }
    };
    return Relogio{.agora = [agora] { return agora; },
                   .ticker = [this](std::chrono::seconds p) -> std::unique_ptr<Ticker> {
                     std::lock_guard lock(mu_);
                     periodo_ = p.count();
                     return std::make_unique<proxy>(this);
                   }};
  }

 private:
  bool tomar() {
    std::lock_guard lock(mu_);
    ++consultas_;
    if (!pendente_) return false;
    pendente_ = false;
    consultaDoTick_ = consultas_;
    return true;
  }

  mutable std::mutex mu_;
  bool pendente_ = false;
  int consultas_ = 0;
  int consultaDoTick_ = 0;
  long long periodo_ = 0;
};

// A stand-in for the run: records each request and lets the test decide what the run
// leaves behind (a day mark, say) and how long it takes.
class Execucoes {
 public:
  std::function<void(const job::Request&)> efeito;

  Executor executor() {
    return [this](const base::Context&, job::Request req) {
      if (efeito) efeito(req);
      std::lock_guard lock(mu_);
      pedidos_.push_back(std::move(req));
    };
  }

  std::vector<job::Request> pedidos() const {
    std::lock_guard lock(mu_);
    return pedidos_;
  }

  std::vector<std::string> chaves() const {
    std::vector<std::string> out;
    for (const auto& p : pedidos()) out.push_back(p.Rotina.Chave);
    return out;
  }

  std::size_t total() const { return pedidos().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<job::Request> pedidos_;
};

// A log sink that keeps the lines, for the failures the loops must not keep to themselves.
class Linhas {
 public:
  base::LogSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      linhas_.emplace_back(l);
    };
  }
  std::vector<std::string> todas() const {
    std::lock_guard lock(mu_);
    return linhas_;
  }
  // The lines that start with `prefixo`.
  std::vector<std::string> comecando(std::string_view prefixo) const {
    std::vector<std::string> out;
    for (const std::string& l : todas()) {
      if (l.starts_with(prefixo)) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> linhas_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start().has_value());
    portalsim::Empresa e;
    e.token = kToken;
    e.nome = "Padaria Pão Bom";
    e.cnpj = "12345678000195";
    e.aceita = true;
    sim.addEmpresa(e);
    portal.emplace("VELMARIN_PORTAL_URL", sim.portalURL());

    auto caminho = store::DefaultPath();
    ASSERT_TRUE(caminho.has_value()) << caminho.error().text();
    auto aberto = store::Open(*caminho);
    ASSERT_TRUE(aberto.has_value()) << aberto.error().text();
    db = std::make_shared<store::DB>(std::move(*aberto));
    ASSERT_TRUE(db->SetPasta((dir / "destino").string()).has_value());
    ASSERT_TRUE(secret::Save(kToken).has_value());
  }

  // A file routine due at `horario`.
  static store::ConfigLocal rotina(std::string chave, std::string horario, bool ativo = true) {
    return store::ConfigLocal{.Chave = std::move(chave),
                              .Tipo = "zip_arquivos",
                              .Nome = "Rotina",
                              .Horario = std::move(horario),
                              .QuantidadeArquivos = 7,
                              .RetencaoDias = 30,
                              .Ativo = ativo,
                              .ConfigJSON = "{}"};
  }

  void salvar(const std::vector<store::ConfigLocal>& rotinas) { ASSERT_TRUE(db->SaveConfig(rotinas).has_value()); }

  void marcar(const std::string& chave, const std::string& status) {
    ASSERT_TRUE(db->MarcarDia(chave, diaDeHoje(), status).has_value());
  }

  // A finished run of today at the given time.
  void execucao(const std::string& id, const std::string& chave, const std::string& origem, base::SysTime inicio,
                const std::string& status) {
    ASSERT_TRUE(
        db->IniciarExecucao(
              {.ID = id, .Chave = chave, .Nome = "Rotina", .Origem = origem, .Inicio = base::rfc3339Local(inicio)})
            .has_value());
    ASSERT_TRUE(db->FinalizarExecucao(id, status, status == store::kOk ? "" : "falhou ali").has_value());
  }

  // One pass with the recorded runs, at the given time.
  void passagem(base::SysTime agora, bool revisao) {
    verificar(base::Context::Background(), db, revisao, opcoes(agora));
  }

  Opcoes opcoes(base::SysTime agora) {
    return {.relogio = ticker.relogio(agora), .executar = runs.executor(), .log = diario.sink()};
  }

  testkit::TempDir dir;
  testkit::ScopedEnv programData{"ProgramData", (dir / "programdata").string()};
  testkit::ScopedEnv travas{"VELMARIN_LOCK_DIR", (dir / "travas").string()};
  portalsim::Simulator sim{{.storageDir = dir / "r2"}};
  std::optional<testkit::ScopedEnv> portal;
  std::shared_ptr<store::DB> db;
  TickerManual ticker;
  Execucoes runs;
  Canal revisao;  // the review requests, as the status API sends them
  Linhas diario;  // what the loops wrote to their log
};

}  // namespace velmarin::agent::testing
