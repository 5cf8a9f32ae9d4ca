/*
 * Starts the tray icon, runs it and takes it down in an order its parts depend on. Run loads the
 * pictures, creates App and the shell, links them, then starts one thread for polling and one for
 * the animation while the calling thread stays in the shell's loop.
 */
#include "tray/tray.h"

#include <mutex>
#include <thread>

#include "tray/app.h"
#include "tray/icone.h"
#include "versao/versao.h"

namespace velmarin::tray {
namespace {

std::mutex muHook;
std::function<void()> OnOpen;

void requestOpen() {
  std::function<void()> hook;
  {
    std::lock_guard lock(muHook);
    // Copied under the lock but called after its release, so a hook may itself call SetOpen
    // without deadlock.
    hook = OnOpen;
  }
  if (hook) hook();
}

}  // namespace

void SetOpen(std::function<void()> hook) {
  std::lock_guard lock(muHook);
  OnOpen = std::move(hook);
}

void MessageBox(std::string_view texto) { platform::MostrarErro(texto); }

base::Result<> Run(const base::Context& fim) {
  const std::string base = tipBase(versao::NumeroBuild());
  VB_TRY_ASSIGN(Figuras figuras, loadIcons(pastaIcones()));
  // Must be taken before `figuras` is moved into the app; loadIcons succeeds only with the idle
  // picture present.
  const platform::Icone inicial = figuras.icons.at(std::string(kIdle));
  App app(std::move(figuras), base);
  // Ends the polling and the animation once the icon is gone.
  const base::Context vivo = fim.withCancel();
  VB_TRY_ASSIGN(std::unique_ptr<platform::Bandeja> casca,
                platform::MostrarBandeja({.dica = base,
                                          .figura = inicial,
                                          .abrir = requestOpen,
                                          .status = [&app] { return app.status(); },
                                          .versao = versao::Texto(),
                                          .recriada = [&app, &vivo] { app.refresh(fetchState(vivo)); }}));
  app.ligar(*casca);
  const Espera espera = [&vivo](std::chrono::milliseconds d) { return vivo.wait_for(d); };
  {
    // Joined before the shell goes: neither may touch it afterwards.
    const std::jthread polling([&] { app.poll([&vivo] { return fetchState(vivo); }, espera); });
    const std::jthread animacao([&] { app.animate(espera); });
    casca->loop(fim);
    // Must precede the end of the block, where the jthread destructors wait for both threads: this
    // is what makes their waits return true.
    vivo.cancel();
  }
  return {};
}

}  // namespace velmarin::tray
