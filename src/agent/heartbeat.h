#pragma once

// Two duties that keep the portal's view of this installation true with nobody at the
// machine: the heartbeat every five minutes, and the late conclusion of portal
// executions that could not be told when their run ended.

#include <string_view>

#include "agent/relogio.h"
#include "base/context.h"

namespace velmarin::store {
class DB;
}

namespace velmarin::agent {

// Backup-state messages set when the portal refuses the heartbeat.
inline constexpr std::string_view kTokenInvalido = "token inválido";
inline constexpr std::string_view kInstalacaoDesativada = "instalação desativada";

// Beats at once and then every five minutes until ctx ends. A beat in progress is not
// cut short by ctx; it ends within its own 20-second limit. `db` must outlive the call.
void Loop(const base::Context& ctx, store::DB& db, const Relogio& relogio = {});

// One heartbeat: nothing without a token; a 401 or 403 answer becomes the backup state
// "error" with kTokenInvalido or kInstalacaoDesativada.
void beat(store::DB& db);

// One round of deferred notices: concludes in the portal every finished run whose
// conclusion is still pending, and clears those the portal took or will never take.
void avisarPendentes(const base::Context& ctx, store::DB& db);

}  // namespace velmarin::agent
