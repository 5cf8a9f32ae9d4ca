/*
 * Turns the three outcomes of taking a name into the instance and schedule decisions. Acquire and
 * HoldAgenda pass in the system's holder; the rules themselves work with any other.
 */
#include "platform/common/named_lock.h"

#include "platform/agenda.h"
#include "platform/instance.h"

namespace velmarin::platform {

const base::Error ErrOutraInstancia = base::Error::Sentinel("já existe uma instância do Velmarin Backup nesta sessão");

namespace detail {

base::Result<> acquireWith(const HoldFn& hold) {
  VB_TRY_ASSIGN(bool held, hold(kInstanceName));
  if (!held) return base::fail(ErrOutraInstancia);
  return {};
}

bool holdAgendaWith(const HoldFn& hold) {
  base::Result<bool> global = hold(kAgendaGlobalName);
  // A name held by another process is an answer (false), not an error, so the per-session name is
  // not tried then.
  if (global) return *global;
  base::Result<bool> local = hold(kAgendaLocalName);
  return local && *local;
}

}  // namespace detail

base::Result<> Acquire() { return detail::acquireWith(detail::holdOneName); }

bool HoldAgenda() { return detail::holdAgendaWith(detail::holdOneName); }

}  // namespace velmarin::platform
