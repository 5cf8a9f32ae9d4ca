#pragma once

// One run of one routine from start to end: its history row, live log, the
// shared backup state, the cancellation watcher, the delivery and the outcome.

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "job/logbook.h"
#include "job/request.h"

namespace velmarin::job {

// A new live log with a fresh run identifier, status "em_andamento", no name,
// no lines and no store. The schedule loop makes one before each Run.
[[nodiscard]] std::shared_ptr<logBook> NewBook();

// The pause between two tries of a write that ends a run: sleeps up to `d` and
// answers true, at once, when ctx has ended.
using Espera = std::function<bool(const base::Context& ctx, std::chrono::steady_clock::duration d)>;

[[nodiscard]] inline bool esperaReal(const base::Context& ctx, std::chrono::steady_clock::duration d) {
  return ctx.wait_for(d);
}

// Runs the request to its end and records the outcome in the log (status and
// last line) and, when the request has a store, in the history row, the day
// mark and the backup state. Blocks until everything is recorded. The run ends
// early, as "cancelada", when ctx ends or when the run's cancellation flag is
// raised in the store (by this or another process).
//
// The three writes that end the run are tried again, `espera` apart, until they
// land or ctx ends, so a busy store delays the outcome but never leaves the run
// "running". Every bookkeeping failure goes to the request's Diario.
void Run(const base::Context& ctx, logBook& book, Request req, const Espera& espera = esperaReal);

// The clock the step reporter measures its backup-state throttle with.
using RelogioEtapa = std::function<std::chrono::steady_clock::time_point()>;

// The step reporter of a run: every text goes to the log; with a store, the
// backup state's message becomes "<routine name>\n<text>" at most once a
// second, the first text always.
[[nodiscard]] Reporter etapa(
    logBook& book, const Request& req, RelogioEtapa relogio = [] { return std::chrono::steady_clock::now(); });

}  // namespace velmarin::job
