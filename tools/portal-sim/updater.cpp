// The update portal: one published release per system, and its installer file.

#include <algorithm>
#include <vector>

#include "portal-sim/internal.h"

namespace velmarin::portalsim::detail {

// Splits what follows the updater prefix and answers by the shape of the segments:
// "/windows/x86_64/1.2.0" asks for a release, "/instaladores/windows" for the file. Anything but
// GET, HEAD included, gets 405.
void Server::updater(Chamada& c) {
  const std::vector<std::string> partes = segmentos(c.path.substr(kUpdaterPrefix.size()));
  if (c.req.method != "GET") return responderErro(c.res, 405, "metodo", "Método não permitido.");
  std::unique_lock lock(mu);
  // /<sistema>/<arquitetura>/<versão atual>: the release, whatever the version asked about.
  if (partes.size() == 3 && partes[1] == "x86_64") {
    const auto it = releases.find(partes[0]);
    if (it == releases.end()) {
      c.res.status = 204;
      return;
    }
    // Answered with mu still held, because `registro` is read in place from the map.
    return responderJson(c.res, 200, it->second.registro);
  }
  // /instaladores/<sistema>: the installer, announcing its whole length even when cut short.
  if (partes.size() == 2 && partes[0] == "instaladores") {
    const auto it = releases.find(partes[1]);
    if (it == releases.end()) return responderErro(c.res, 404, "nao_encontrado", "Instalador não encontrado.");
    // The content provider runs after this method returns, when a new release may have replaced
    // this one, so it works on its own copy.
    const std::string conteudo = it->second.instalador;
    lock.unlock();
    // A cut beyond the end is clamped to the installer's size. With 1000 bytes and a cut at 300,
    // the response announces 1000, sends 300, and the next call at offset 300 returns false, which
    // drops the connection.
    const std::size_t limite =
        std::min(conteudo.size(), static_cast<std::size_t>(tomarCorte(c.path).value_or(conteudo.size())));
    c.res.status = 200;
    c.res.set_content_provider(conteudo.size(), "application/octet-stream",
                               [conteudo, limite](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= limite) return false;
                                 const std::size_t n = std::min(length, limite - offset);
                                 return sink.write(conteudo.data() + offset, n);
                               });
    return;
  }
  responderErro(c.res, 404, "nao_encontrado", "Rota não encontrada.");
}

}  // namespace velmarin::portalsim::detail

namespace velmarin::portalsim {

std::string Simulator::updaterURL() const { return impl_->baseURL() + std::string(detail::kUpdaterPrefix); }

nlohmann::json Simulator::publicarRelease(const std::string& sistema, nlohmann::json release, std::string instalador) {
  // The default address contains the port, so call this after start() unless the release brings
  // its own "url".
  if (!release.contains("url")) release["url"] = updaterURL() + "/instaladores/" + sistema;
  std::lock_guard lock(impl_->mu);
  impl_->releases.insert_or_assign(sistema, detail::ReleaseSim{detail::Json(release), std::move(instalador)});
  return release;
}

}  // namespace velmarin::portalsim
