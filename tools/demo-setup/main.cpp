// demo-setup: prepares a data folder for the demo with the product's own code, as the
// panel would leave it after a company was accepted and its routines saved: the token
// in the vault, the destination folder, and the routines with their portal ids.
//
//   ProgramData=DIR demo-setup < setup.json
//
// setup.json: {"token": "...", "pasta": "/dest",
//              "rotinas": [{"chave", "tipo", "nome", "horario", "motor", "remote_id",
//                           "senha", "detalhe": {...routine detail...}}]}

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "secret/vault.h"
#include "store/db.h"

namespace {

using velmarin::base::Result;

Result<> preparar(const nlohmann::json& setup) {
  VB_TRY(velmarin::secret::Save(setup.at("token").get<std::string>()));
  VB_TRY_ASSIGN(const auto path, velmarin::store::DefaultPath());
  VB_TRY_ASSIGN(auto db, velmarin::store::Open(path));
  VB_TRY(db.SetPasta(setup.at("pasta").get<std::string>()));

  std::vector<velmarin::store::ConfigLocal> locais;
  std::vector<velmarin::store::RotinaLocal> remotas;
  for (const auto& r : setup.at("rotinas")) {
    velmarin::store::ConfigLocal c{.Chave = r.at("chave"),
                                   .Tipo = r.at("tipo"),
                                   .Nome = r.at("nome"),
                                   .Horario = r.at("horario"),
                                   .QuantidadeArquivos = 7,
                                   .RetencaoDias = 30,
                                   .Ativo = true,
                                   .Motor = r.value("motor", ""),
                                   .ConfigJSON = r.at("detalhe").dump(),
                                   .Ordem = static_cast<std::int64_t>(locais.size())};
    const std::string senha = r.value("senha", "");
    if (!senha.empty()) {
      VB_TRY_ASSIGN(c.Senha, velmarin::secret::Protect(
                                 std::span(reinterpret_cast<const std::uint8_t*>(senha.data()), senha.size())));
    }
    remotas.push_back({.Chave = c.Chave,
                       .Tipo = c.Tipo,
                       .RemoteID = r.at("remote_id"),
                       .Nome = c.Nome,
                       .Horario = c.Horario,
                       .QuantidadeArquivos = c.QuantidadeArquivos,
                       .RetencaoDias = c.RetencaoDias,
                       .Ativo = true});
    locais.push_back(std::move(c));
  }
  VB_TRY(db.SaveConfig(locais));
  return db.ReplaceRotinas(remotas);
}

}  // namespace

int main() {
  const nlohmann::json setup = nlohmann::json::parse(std::cin, nullptr, false);
  if (setup.is_discarded()) {
    std::cerr << "demo-setup: JSON ilegível na entrada\n";
    return 2;
  }
  try {
    if (auto feito = preparar(setup); !feito) {
      std::cerr << "demo-setup: " << feito.error().text() << "\n";
      return 1;
    }
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "demo-setup: " << e.what() << "\n";
    return 2;
  }
  std::cout << "ok\n";
  return 0;
}
