#pragma once

// Two duties that keep the portal's view of this installation true with nobody at the
// machine: the heartbeat every five minutes, and the late conclusion of portal
// executions that could not be told when their run ended.

#include <string_view>

#include "agent/relogio.h"
#include "base/context.h"
#include "base/log.h"

namespace velmarin::store {
class DB;
}

namespace velmarin::agent {

// Backup-state messages set when the portal refuses the heartbeat.
inline constexpr std::string_view kTokenInvalido = "token inválido";
inline constexpr std::string_view kInstalacaoDesativada = "instalação desativada";

// Beats at once and then every five minutes until ctx ends, which also cuts a beat in
// progress short, so a stop never waits for the portal. `db` must outlive the call.
// Every failure of a beat is one line in `log`.
void Loop(const base::Context& ctx, store::DB& db, const base::LogSink& log, const Relogio& relogio = {});

// One heartbeat, within 20 seconds and ctx: nothing without a token; a 401 or 403
// answer becomes the backup state "error" with kTokenInvalido or kInstalacaoDesativada.
void beat(const base::Context& ctx, store::DB& db, const base::LogSink& log);

// One round of deferred notices: concludes in the portal every finished run whose
// conclusion is still pending, and clears those the portal took or will never take.
// A notice that fails is one line in `log` and stays for the next round.
void avisarPendentes(const base::Context& ctx, store::DB& db, const base::LogSink& log);

}  // namespace velmarin::agent
