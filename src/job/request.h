#pragma once

// What a run of a routine needs, the step reporter through which every stage of
// the run logs its progress, and the error of a run without a destination folder.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "store/config.h"

namespace velmarin::cloud {
class Client;
}
namespace velmarin::store {
class DB;
}

namespace velmarin::job {

// Everything one run needs. The caller fills it and the run takes a copy, so
// later changes by the caller do not reach a run that has started; the store
// and the portal client are shared, and the run keeps them alive to its end.
struct Request {
  std::shared_ptr<const cloud::Client> Cloud{};  // none: the run stops before producing anything
  std::shared_ptr<store::DB> DB{};               // none: the run records nothing and cannot be cancelled
  std::string Token{};                           // the company token for the portal calls
  std::string Pasta{};                           // destination folder; blank stops the run
  store::ConfigLocal Rotina{};
  std::string RemoteID{};  // the portal's routine identifier; empty when never saved there
  std::string Senha{};     // the database password in clear; empty when none
  bool Atraso = false;     // a scheduled run that starts late
  std::string Origem{};    // "manual" or "agendada"; empty means "manual"
  std::string Motivo{};    // optional line logged right after the start line
  // Where the run writes the failures of its own bookkeeping (a store write that did not
  // land, say): service.log in the service.
  base::LogSink Diario = base::noLog;
  // Ends when the process carrying the run is stopping. Run sets it from the context it is
  // given; the portal conclusion, which a user's cancellation does not cut short, ends with
  // it, and what could not be told stays for the service's later notice.
  base::Context Parada = base::Context::Background();
};

// Receives one log text per call, in the order the steps happen. It may be
// called from more than one thread, one call at a time.
using Reporter = std::function<void(const std::string&)>;

// "sem pasta": the run had no destination folder. Recognise it with base::is().
extern const base::Error ErrSemPasta;

}  // namespace velmarin::job
