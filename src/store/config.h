#pragma once

// Records of the routine configuration tables: the routines configured on this
// machine and the portal's copy of them.

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin::store {

// One routine as configured locally (a row of rotina_local).
struct ConfigLocal {
  std::string Chave{};
  std::string Tipo{};  // "banco_dados" or "zip_arquivos"
  std::string Nome{};
  std::string Horario{};  // HH:MM
  std::int64_t QuantidadeArquivos = 0;
  std::int64_t RetencaoDias = 0;
  bool Ativo = false;
  std::string Motor{};       // "firebird", "postgres" or empty
  std::string ConfigJSON{};  // the routine detail record
  // The database password protected for this machine; empty when none is stored.
  std::vector<std::uint8_t> Senha{};
  std::int64_t Ordem = 0;

  bool operator==(const ConfigLocal&) const = default;
};

// One routine as the portal knows it (a row of rotina_remota).
struct RotinaLocal {
  std::string Chave{};
  std::string Tipo{};
  std::string RemoteID{};  // the portal's identifier of the routine
  std::string Nome{};
  std::string Horario{};
  std::int64_t QuantidadeArquivos = 0;
  std::int64_t RetencaoDias = 0;
  bool Ativo = false;

  bool operator==(const RotinaLocal&) const = default;
};

}  // namespace velmarin::store
