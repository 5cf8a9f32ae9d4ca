#pragma once

// The service's status API on the loopback address: GET /api/status tells whether
// the service and its database answer, which build runs and whether a backup is
// going on; POST /api/revisar asks the schedule loop for a review pass. The tray,
// the updater, the service management and the panel are its clients.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"

namespace velmarin::store {
class DB;
}

namespace velmarin::api {

// The listener on the status address (StatusAddr, 127.0.0.1:8765 unless overridden);
// fails when the port is taken or the address is not a loopback host:port.
[[nodiscard]] base::Result<http::Listener> Listen();

// Asks the schedule loop for a review pass; never blocks.
using PedirRevisao = std::function<void()>;

// The router with the two routes; `db` must outlive it.
[[nodiscard]] http::Router NewMux(store::DB& db, PedirRevisao revisar);

// Serves until ctx ends, then shuts down gracefully within 5 seconds. Gives the
// error when serving failed by itself, nothing otherwise.
[[nodiscard]] base::Result<> Serve(const base::Context& ctx, http::Listener listener, store::DB& db,
                                   PedirRevisao revisar);

}  // namespace velmarin::api
