#pragma once

// Records of the run history: one run, one stored log line, and a finished run
// whose conclusion the portal has not acknowledged yet.

#include <string>

namespace velmarin::store {

// Run statuses.
inline constexpr const char* kEmAndamento = "em_andamento";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kFalhou = "falhou";
inline constexpr const char* kCancelada = "cancelada";

// One run (a row of execucao_local).
struct Execucao {
  std::string ID{};
  std::string Chave{};
  std::string Nome{};
  std::string Origem{};  // "manual" or "agendada"
  std::string Status{};
  std::string Erro{};
  std::string Inicio{};  // RFC 3339, local time with offset
  std::string Fim{};     // same form; empty while running

  bool operator==(const Execucao&) const = default;
};

// One stored log line of a run.
struct LinhaLog {
  std::string Hora{};  // HH:MM:SS, local time
  std::string Texto{};

  bool operator==(const LinhaLog&) const = default;
};

// A finished run whose portal execution has not been concluded yet.
struct RemotoPendente {
  std::string ID{};
  std::string RemotoID{};
  std::string RemotoArquivo{};  // may be empty
  std::string Status{};
  std::string Erro{};
  bool Confirmado = false;  // the portal confirmed the run's file

  bool operator==(const RemotoPendente&) const = default;
};

}  // namespace velmarin::store
