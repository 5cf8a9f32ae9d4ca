#pragma once

// The middle of every run: check the request, open an execution in the portal,
// produce the archive, upload it, confirm it in the portal's catalogue and
// conclude the portal execution. What the portal cannot be told at the end stays
// in the run's history row for the service to tell it later.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "job/request.h"

namespace velmarin::job {

// How long the conclusion may take. It has its own limit, apart from the run's
// cancellation, so that a cancelled run can still tell the portal.
inline constexpr std::chrono::seconds kLimiteConclusao{20};

// What a cancelled run is told to the portal, and recorded, as its failure.
inline constexpr const char* kCanceladaPeloUsuario = "cancelada pelo usuário";

// Parts announced for an upload of `tamanho` bytes: 16 MiB parts, rounded up, at least 1.
[[nodiscard]] int partCountLocal(std::int64_t tamanho);

// Delivers one run. Succeeds exactly when the archive was produced, uploaded
// and confirmed. Whenever a portal execution was opened, it is concluded before
// returning ("ok", or "falhou" with the failure's text, or "cancelada pelo
// usuário" when ctx was cancelled); the conclusion never changes the result.
[[nodiscard]] base::Result<> executar(const base::Context& ctx, const Reporter& reportar, const std::string& id,
                                      const Request& req);

}  // namespace velmarin::job
