#pragma once

// Saving the routines from the configuration step: every routine checked and
// normalised, the whole list stored locally (passwords sealed by the machine-bound
// protection), the destination folder stored, and the catalogue (without details or
// passwords) sent to the portal. The local list is what the runs read.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/records.h"
#include "panel/session.h"
#include "store/db.h"

namespace velmarin::panel {

// A routine as the page posts it.
struct rotinaEntrada {
  std::string chave{};
  std::string tipo{};
  std::string nome{};
  std::string horario{};
  std::int64_t quantidade_arquivos = 0;
  std::int64_t retencao_dias = 0;
  bool ativo = false;
  std::string motor{};
  std::string config{};  // the detail as posted, JSON text; "" when absent
  std::string senha{};   // typed now; empty leaves the stored password as it is
};

// The body of a save.
struct entradaConfig {
  std::string pasta_destino{};
  std::vector<rotinaEntrada> rotinas{};
};

// The body as a save; nothing when it is not a JSON object of that shape.
[[nodiscard]] std::optional<entradaConfig> lerConfig(std::string_view body);

struct itemZip {
  std::string tipo{};  // "arquivo" or "pasta"
  std::string caminho{};
};

// The routine detail as the panel writes it.
struct detalhe {
  std::string servidor{};
  std::int64_t porta = 0;
  std::string caminho_banco{};
  std::string banco{};
  std::string usuario{};
  std::string gbak{};
  std::string pg_dump{};
  std::vector<itemZip> itens{};
};

// The detail as stored: servidor, porta and usuario always, the rest only when not empty.
[[nodiscard]] std::string escreverDetalhe(const detalhe& d);

struct preparadas {
  std::vector<rotinaEntrada> rotinas;
  std::vector<cloud::RotinaInput> inputs;
};

// Checks and normalises the posted routines; the first broken rule's message.
[[nodiscard]] base::Result<preparadas> preparar(std::vector<rotinaEntrada> rotinas);

struct detalheNormalizado {
  std::string texto;
  detalhe valor;
};
// The routine's detail trimmed and reduced to what its type and engine use.
[[nodiscard]] base::Result<detalheNormalizado> normalizarDetalhe(const rotinaEntrada& r);
// Trimmed, typed, and without a second item of the same type and path (letter case aside).
[[nodiscard]] std::vector<itemZip> dedupeItens(const std::vector<itemZip>& itens);
// The rules an active routine's detail must meet.
[[nodiscard]] std::optional<base::Error> validarDetalhe(const rotinaEntrada& r, const detalhe& d);

// Stores the prepared list as the local routine set (nothing without a store).
[[nodiscard]] base::Result<> gravarLocais(store::DB* db, const std::vector<rotinaEntrada>& rotinas);
// The keys (lower case) whose stored routine has a password.
[[nodiscard]] std::set<std::string> senhasAtuais(store::DB* db);
[[nodiscard]] std::vector<rotinaTela> paraTela(const std::vector<rotinaEntrada>& rotinas,
                                               const std::set<std::string>& comSenha);

}  // namespace velmarin::panel
