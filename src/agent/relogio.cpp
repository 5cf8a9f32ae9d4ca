#include "agent/relogio.h"

#include <utility>

namespace velmarin::agent {
namespace {

using Steady = std::chrono::steady_clock;

// How often a waiting loop looks at its ticker and its context. A review request on
// the channel and the end of the context in a loop without channel wake it at once.
constexpr std::chrono::milliseconds kFatia{100};

class tickerSteady final : public Ticker {
 public:
  explicit tickerSteady(std::chrono::seconds periodo) : periodo_(periodo), proximo_(Steady::now() + periodo) {}

  bool tomar() override {
    const auto agora = Steady::now();
    if (agora < proximo_) return false;
    // Ticks missed while the loop was busy are not made up one by one: the next tick
    // is the first period boundary after now.
    proximo_ += periodo_ * ((agora - proximo_) / periodo_ + 1);
    return true;
  }

 private:
  Steady::duration periodo_;
  Steady::time_point proximo_;
};

}  // namespace

std::unique_ptr<Ticker> tickerSistema(std::chrono::seconds periodo) { return std::make_unique<tickerSteady>(periodo); }

bool Canal::enviar() {
  {
    std::lock_guard lock(mu_);
    if (pendente_) return false;
    pendente_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Canal::receber() {
  std::lock_guard lock(mu_);
  return std::exchange(pendente_, false);
}

void Canal::esperar(std::chrono::milliseconds limite) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limite, [this] { return pendente_; });
}

Despertar esperar(const base::Context& ctx, Ticker& ticker, Canal* canal) {
  for (;;) {
    if (ctx.done()) return Despertar::Fim;
    if (canal != nullptr && canal->receber()) return Despertar::Canal;
    if (ticker.tomar()) return Despertar::Tick;
    if (canal != nullptr) {
      canal->esperar(kFatia);
    } else {
      (void)ctx.wait_for(kFatia);
    }
  }
}

}  // namespace velmarin::agent
