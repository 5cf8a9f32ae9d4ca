#pragma once

// A run's surroundings as in production: the portal simulator over loopback, a
// store file that the run writes through its own handle while the test reads it
// through another, a destination folder, and requests for a file routine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "cloud/client.h"
#include "job/logbook.h"
#include "job/request.h"
#include "portal-sim/simulator.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::job::testing {

namespace fs = std::filesystem;

inline constexpr const char* kToken = "tok-padaria";
inline constexpr const char* kChave = "3f2a0c1e-1111-4222-8333-444455556666";

class RunTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(sim.start().has_value());
    portalsim::Empresa e;
    e.token = kToken;
    e.nome = "Padaria Pão Bom";
    e.cnpj = "12345678000195";
    e.aceita = true;
    sim.addEmpresa(e);
    rotinaID = sim.addRotina(
        kToken, {.id = "", .chave = kChave, .tipo = "zip_arquivos", .nome = "Documentos", .horario = "02:00"});

    auto daRun = store::Open(dbPath());
    ASSERT_TRUE(daRun.has_value()) << daRun.error().text();
    loja = std::make_shared<store::DB>(std::move(*daRun));
    auto outra = store::Open(dbPath());
    ASSERT_TRUE(outra.has_value()) << outra.error().text();
    olhar = std::move(*outra);

    fs::create_directories(dir / "origem" / "sub");
    testkit::writeFile(dir / "origem" / "a.txt", "primeiro arquivo\n");
    testkit::writeFile(dir / "origem" / "sub" / "b.txt", std::string(5000, 'b'));
  }

  [[nodiscard]] fs::path dbPath() const { return dir / "dados" / "velmarin_backup.db"; }
  [[nodiscard]] fs::path destino() const { return dir / "destino"; }

  // A request for the file routine saved in the portal, packing dir/origem.
  [[nodiscard]] Request pedidoZip() const {
    Request r;
    r.Cloud = std::make_shared<const cloud::Client>(cloud::New(sim.portalURL(), "1.0.27"));
    r.DB = loja;
    r.Token = kToken;
    r.Pasta = destino().string();
    r.Rotina = store::ConfigLocal{.Chave = kChave,
                                  .Tipo = "zip_arquivos",
                                  .Nome = "Documentos",
                                  .Horario = "02:00",
                                  .QuantidadeArquivos = 7,
                                  .RetencaoDias = 30,
                                  .Ativo = true,
                                  .ConfigJSON = itensJSON({dir / "origem"})};
    r.RemoteID = rotinaID;
    r.Origem = "agendada";
    return r;
  }

  // Detail JSON of a file routine packing the given folders.
  static std::string itensJSON(const std::vector<fs::path>& pastas) {
    nlohmann::json itens = nlohmann::json::array();
    for (const auto& p : pastas) itens.push_back({{"tipo", "pasta"}, {"caminho", p.string()}});
    return nlohmann::json{{"itens", itens}}.dump();
  }

  // The run's row as the other handle sees it, with its stored log.
  [[nodiscard]] std::pair<store::Execucao, std::vector<store::LinhaLog>> registro(const std::string& id) {
    auto r = olhar.Execucao(id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::pair<store::Execucao, std::vector<store::LinhaLog>>{};
  }

  // The pending portal notice of the run, if its remote columns are still set.
  [[nodiscard]] std::optional<store::RemotoPendente> pendente(const std::string& id) {
    auto p = olhar.RemotosPendentes();
    EXPECT_TRUE(p.has_value());
    for (const auto& r : p ? *p : std::vector<store::RemotoPendente>{}) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }

  [[nodiscard]] std::pair<std::string, std::string> estado() {
    auto e = olhar.backupState();
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::pair<std::string, std::string>{};
  }

  [[nodiscard]] std::string marcaDeHoje(const std::string& chave = kChave) {
    auto m = olhar.AgendaStatus(chave, base::dayLocal(std::chrono::system_clock::now()));
    EXPECT_TRUE(m.has_value());
    return m ? *m : "";
  }

  // The portal's record of the single execution opened so far.
  [[nodiscard]] nlohmann::json execucaoNoPortal() const {
    const auto xs = sim.execucoes();
    EXPECT_EQ(xs.size(), 1u) << xs.dump();
    return xs.empty() ? nlohmann::json::object() : xs[0];
  }

  testkit::TempDir dir;
  portalsim::Simulator sim{{.storageDir = dir / "r2"}};
  std::string rotinaID;
  std::shared_ptr<store::DB> loja;  // the run's handle
  store::DB olhar;                  // another handle on the same file, as the panel's
};

// The texts of a view's lines.
inline std::vector<std::string> textos(const View& v) {
  std::vector<std::string> out;
  for (const auto& l : v.Linhas) out.push_back(l.Texto);
  return out;
}

inline std::vector<std::string> textos(const std::vector<store::LinhaLog>& linhas) {
  std::vector<std::string> out;
  for (const auto& l : linhas) out.push_back(l.Texto);
  return out;
}

// Each prefix matched, in order, by a line after the previous match; an
// explanation of the first that is missing otherwise.
inline ::testing::AssertionResult emOrdem(const std::vector<std::string>& linhas,
                                          const std::vector<std::string>& prefixos) {
  std::size_t i = 0;
  for (const auto& p : prefixos) {
    while (i < linhas.size() && !linhas[i].starts_with(p)) ++i;
    if (i == linhas.size()) {
      auto falha = ::testing::AssertionFailure() << "no line starting with \"" << p << "\" in order; lines:";
      for (const auto& l : linhas) falha << "\n  " << l;
      return falha;
    }
    ++i;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmarin::job::testing
