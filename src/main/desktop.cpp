#include "main/desktop.h"

#include <atomic>
#include <thread>

#include "base/context.h"
#include "main/sinal.h"
#include "panel/panel.h"
#include "platform/autostart.h"
#include "platform/instance.h"
#include "platform/interrupt.h"
#include "platform/launch.h"
#include "tray/tray.h"
#include "updater/loop.h"
#include "winsvc/manage.h"

namespace velmarin::entry {
namespace {

constexpr std::string_view kServicoParado =
    "O serviço de backup não ficou em execução. A rotina agendada depende dele.";

// How the process ends, whoever ends it first: the icon (the user chose "Sair"), an
// interrupt, or a panel that failed. The main thread then leaves its loop, and a manual
// run still going is cancelled and its end recorded before the process exits.
class Fim {
 public:
  explicit Fim(SinalAbrir& sinal) : sinal_(sinal) {}

  void terminar(int status) {
    int nenhum = -1;
    status_.compare_exchange_strong(nenhum, status);
    ctx_.cancel();
    sinal_.encerrar();
  }
  [[nodiscard]] const base::Context& ctx() const { return ctx_; }
  [[nodiscard]] int status() const { return std::max(status_.load(), 0); }

 private:
  SinalAbrir& sinal_;
  const base::Context ctx_ = base::Context::Background().withCancel();
  std::atomic<int> status_ = -1;
};

}  // namespace

int runTray(std::span<const std::string> args) {
  if (base::Result<> instancia = platform::Acquire(); !instancia) {
    // Another desktop process of this session shows the icon already.
    if (base::is(instancia.error(), platform::ErrOutraInstancia)) return 0;
    tray::MessageBox(instancia.error().text());
    return 1;
  }
  // Written at every start, so a moved executable corrects its entry; a failure only
  // costs the icon at the next logon, and this start goes on the same.
  static_cast<void>(platform::EnableAutostart());
  if (base::Result<> servico = winsvc::Ensure(); !servico) {
    tray::MessageBox(std::string(kServicoParado) + "\n\n" + servico.error().text());
  }

  SinalAbrir sinal;
  Fim fim(sinal);
  const platform::InterruptWatch interrupts([&fim] { fim.terminar(0); });
  panel::Manuais manuais(fim.ctx());
  // Where the panel cannot be brought forward by the icon, a request while it is open
  // would only open it again the moment it closes.
  std::atomic<bool> painelAberto = false;
  tray::SetOpen([&] {
    if (!painelAberto) sinal.postar();
  });
  const std::jthread icone([&fim] {
    if (base::Result<> r = tray::Run(fim.ctx()); !r) tray::MessageBox(r.error().text());
    fim.terminar(0);
  });
  // The update cycle. Once it has handed a release to the installer, the process ends the
  // way "Sair" ends it, so that a manual run still going is cancelled and recorded first;
  // any other end stops the cycle through the same context.
  const std::jthread atualizacao([&fim] { updater::Loop(fim.ctx(), [&fim] { fim.terminar(0); }); });

  const auto painel = [&]() -> bool {
    painelAberto = true;
    base::Result<> r = panel::Run(fim.ctx(), manuais);
    painelAberto = false;
    if (r) return true;
    tray::MessageBox(r.error().text());
    fim.terminar(1);
    return false;
  };
  std::jthread aviso;
  if (platform::ModoMinimizado(args)) {
    aviso = panel::AvisarRevisao();
  } else if (!painel()) {
    return fim.status();
  }
  while (sinal.esperar()) {
    if (!painel()) break;
  }
  return fim.status();
}

}  // namespace velmarin::entry
