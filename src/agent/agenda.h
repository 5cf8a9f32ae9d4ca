#pragma once

// The schedule loop of the service: every 30 seconds, and at once when another process
// asks for a review, it looks at the routines stored on this machine and runs, one after
// the other, those whose time of day has come and that have not run today. Review passes
// also repeat what failed today.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/relogio.h"
#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "job/request.h"

namespace velmarin::store {
class DB;
}

namespace velmarin::agent {

// Carries out one due routine's request and returns when the run has ended.
using Executor = std::function<void(const base::Context& ctx, job::Request req)>;

// The real run: a new live log with a fresh run id, then the run lifecycle to its end.
void executarRotina(const base::Context& ctx, job::Request req);

struct Opcoes {
  Relogio relogio{};
  Executor executar = executarRotina;
  // Where the loop, and every run it starts, writes what failed: service.log in the
  // service. A pass cut short by a failure leaves one line here.
  base::LogSink log = base::noLog;
};

// Runs the schedule loop until ctx ends; a request on `revisao` (the status API's
// review route sends them) starts a review pass. Returns at once when another process
// of the machine holds the schedule, or when the store cannot be opened.
void Agenda(const base::Context& ctx, Canal& revisao, const Opcoes& opcoes = {});

// One pass over the stored routines; `revisao` also repeats what failed today.
void verificar(const base::Context& ctx, const std::shared_ptr<store::DB>& db, bool revisao, const Opcoes& opcoes = {});

// "Repetindo ...": the reasons logged by repeated runs.
inline constexpr std::string_view kMotivoManual = "Repetindo a execução manual que falhou";
inline constexpr std::string_view kMotivoPendente = "Repetindo a rotina automática que ficou pendente";

// Whether a routine runs on this pass, and as what.
struct Decisao {
  bool roda = false;
  std::string Origem{};  // "manual" or "agendada" when it runs
  std::string Motivo{};  // empty unless the run repeats a failure

  bool operator==(const Decisao&) const = default;
};

// The decision for one routine: its mark for today ("ok", "falhou", "cancelada" or
// empty), whether the pass is a review, whether its key is among today's failed manual
// runs, its time of day and the pass's minutes of the day.
[[nodiscard]] Decisao decidir(std::string_view marca, bool revisao, bool manualFalhou, std::string_view horario,
                              int minutosPassagem);

// True when `horario` is a valid time of day and t (local) is at or past it, in whole minutes.
[[nodiscard]] bool DeveRodar(base::SysTime t, std::string_view horario);

// Hour × 60 + minute of t in local time.
[[nodiscard]] int minutos(base::SysTime t);

// The minutes of a time of day "H:MM" or "HH:MM" (hour 0 to 23, minute 00 to 59, white
// space around allowed); nothing for any other text.
[[nodiscard]] std::optional<int> minutosHorario(std::string_view texto);

}  // namespace velmarin::agent
