#pragma once

// Time as the background loops see it: the wall clock of the schedule decisions, the
// periodic ticks that start their passes, and the wait between passes. The real ones
// are the defaults; tests hand in their own so that they drive time instead of waiting.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/timefmt.h"

namespace velmarin::agent {

// Ticks of one period. A tick that comes while the loop is busy is kept until the loop
// takes it, and only one is kept however many periods pass meanwhile.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // True, once, when a tick has come since the last true.
  [[nodiscard]] virtual bool tomar() = 0;
};

using FabricaTicker = std::function<std::unique_ptr<Ticker>(std::chrono::seconds periodo)>;

// Ticks on the steady clock, the first one a period after creation.
[[nodiscard]] std::unique_ptr<Ticker> tickerSistema(std::chrono::seconds periodo);

struct Relogio {
  std::function<base::SysTime()> agora = [] { return std::chrono::system_clock::now(); };
  FabricaTicker ticker = tickerSistema;
};

// A channel with room for one request: sending never blocks, and a request sent while
// another is pending is dropped, so any number of requests made meanwhile yield one.
class Canal {
 public:
  // False when a request was already pending and this one was dropped.
  bool enviar();
  // Takes the pending request, if there is one.
  [[nodiscard]] bool receber();
  // Sleeps until a request is pending or `limite` has passed; takes nothing.
  void esperar(std::chrono::milliseconds limite);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pendente_ = false;
};

// What ended a wait between two passes.
enum class Despertar { Canal, Tick, Fim };

// Waits for the first of: a request on `canal` (when given), a tick, the end of ctx.
// When several are ready at once, the end of ctx wins, then the channel.
[[nodiscard]] Despertar esperar(const base::Context& ctx, Ticker& ticker, Canal* canal);

}  // namespace velmarin::agent
