/*
 * Keeps the tray icon in step with the service. poll passes each reading to refresh, which updates
 * the shown state through decidir and sends the difference to the shell; animate runs beside it
 * and reads that same state to know whether to draw. Both use casca_ unchecked, so ligar must come
 * before either.
 */
#include "tray/app.h"

#include "api/addr.h"
#include "versao/versao.h"

namespace velmarin::tray {

const platform::Icone* App::figura(const std::string& chave) const {
  auto it = figuras_.icons.find(chave);
  if (it == figuras_.icons.end()) it = figuras_.icons.find(kError);
  return it == figuras_.icons.end() ? nullptr : &it->second;
}

void App::refresh(const Leitura& nova) {
  std::lock_guard lock(mu_);
  status_ = nova.dica;
  const Mudanca m = decidir(mostrado_, nova, !figuras_.frames.empty());
  platform::Alteracao a{.dica = m.dica, .balao = m.aviso};
  if (m.figura) a.figura = figura(*m.figura);
  casca_->alterar(a);
}

std::string App::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void App::poll(const std::function<Leitura()>& ler, const Espera& espera) {
  do {
    refresh(ler());
  } while (!espera(kPeriodoStatus));
}

void App::animate(const Espera& espera) {
  const auto& frames = figuras_.frames;
  if (frames.empty()) return;
  std::size_t i = 0;
  for (;;) {
    bool rodando = false;
    {
      std::lock_guard lock(mu_);
      // The key is tested and the frame sent under one lock, so a refresh that ends the run cannot
      // be overwritten by a late frame.
      rodando = mostrado_.chave == kRunning;
      if (rodando) casca_->alterar({.figura = &frames[i]});
    }
    if (!rodando) {
      i = 0;
      if (espera(kEsperaOcioso)) return;
      continue;
    }
    // Waits outside the lock, so refresh is not held up; delays needs an entry for each frame.
    if (espera(figuras_.delays[i])) return;
    i = (i + 1) % frames.size();
  }
}

Leitura fetchState(const base::Context& ctx) {
  static const base::HttpClient client;
  base::HttpRequest pedido;
  pedido.url = "http://" + api::StatusAddr() + "/api/status";
  pedido.maxBody = 64 * 1024;
  return lerStatus(client.send(ctx.withTimeout(kPeriodoStatus), pedido), versao::NumeroBuild());
}

}  // namespace velmarin::tray
