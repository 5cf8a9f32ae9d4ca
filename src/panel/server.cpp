// The panel's loopback server: the page at the root, the API under /api/ behind the
// window's secret, and the answers' protective headers.

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "http/guard.h"
#include "http/json.h"
#include "http/server.h"
#include "panel/panel.h"
#include "panel/session.h"
#include "platform/random.h"
#include "versao/versao.h"

namespace velmarin::panel {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 5s;
constexpr auto kShutdownGrace = 2s;
constexpr std::size_t kBytesChave = 32;
constexpr const char* kCabecalhoChave = "X-Velmarin-Chave";

// Every answer: no framing, no guessing of content types, no caching of what the API
// tells, no address leaking to another site, and a page that runs only its own files.
const http::Fields kCabecalhos = {
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

// 32 random bytes from the system's cryptographic source, as unpadded base64url.
std::string novaChave() {
  base::Result<std::string> chave = platform::RandomToken(kBytesChave);
  if (!chave) std::abort();  // no random source: nothing here can be made safe
  return *chave;
}

// A request body must be JSON: refusing anything else keeps a web page's plain form
// posts (which need no permission from this server) away from the API.
std::optional<http::Response> somenteJSON(const http::Request& req) {
  if (req.body.empty()) return std::nullopt;
  const std::vector<std::string> tipos = req.headerValues("Content-Type");
  if (tipos.size() == 1) {
    const std::string& tipo = tipos.front();
    if (base::lowerASCII(base::trim(std::string_view(tipo).substr(0, tipo.find(';')))) == "application/json") {
      return std::nullopt;
    }
  }
  return http::TextAnswer(415, "Unsupported Media Type\n");
}

class servidor final : public Servidor {
 public:
  servidor(http::Router router, std::string chave, int porta)
      // The window opens the page from its launcher file, which the browser counts as
      // another site; the API's calls are never navigations and stay same-origin only.
      : server_(
            std::move(router),
            http::ServerOptions{.headerTimeout = kHeaderTimeout, .headers = kCabecalhos, .crossSiteNavigation = true}),
        baseURL_("http://127.0.0.1:" + std::to_string(porta) + "/"),
        chave_(std::move(chave)) {}
  ~servidor() override { Stop(); }
  servidor(const servidor&) = delete;
  servidor& operator=(const servidor&) = delete;

  void start(http::Listener listener) {
    serving_ = std::thread([this, l = std::move(listener)]() mutable {
      // A failure of the listener itself leaves the window without a server; the page says so.
      [[maybe_unused]] const base::Result<> served = server_.Serve(std::move(l));
    });
  }

  [[nodiscard]] const std::string& BaseURL() const override { return baseURL_; }
  [[nodiscard]] const std::string& Chave() const override { return chave_; }

  void Stop() override {
    if (!serving_.joinable()) return;
    server_.Shutdown(kShutdownGrace);
    serving_.join();
  }

 private:
  http::Server server_;
  std::string baseURL_;
  std::string chave_;
  std::thread serving_;
};

}  // namespace

http::Router Session::Handler() {
  http::Router mux;
  const auto rota = [this](void (Session::*h)(const http::Request&, http::Response&)) {
    return [this, h](const http::Request& req, http::Response& res) { (this->*h)(req, res); };
  };
  mux.handle("GET", "/api/session", rota(&Session::handleSession));
  mux.handle("POST", "/api/token", rota(&Session::handleToken));
  mux.handle("POST", "/api/aceitar", rota(&Session::handleAceitar));
  mux.handle("POST", "/api/configuracao", rota(&Session::handleConfig));
  mux.handle("GET", "/api/ferramentas", rota(&Session::handleFerramentas));
  mux.handle("POST", "/api/files", rota(&Session::handleFiles));
  mux.handle("POST", "/api/executar", rota(&Session::handleExecutar));
  mux.handle("GET", "/api/executar", rota(&Session::handleExecutarStatus));
  mux.handle("GET", "/api/execucoes", rota(&Session::handleExecucoes));
  mux.handle("GET", "/api/painel", rota(&Session::handlePainel));
  mux.handle("GET", "/api/execucoes/{id}", rota(&Session::handleExecucaoLog));
  mux.handle("POST", "/api/execucoes/{id}/cancelar", rota(&Session::handleCancelar));
  mux.handle("POST", "/api/execucoes/{id}/excluir", rota(&Session::handleExcluir));
  mux.handle("POST", "/api/download", rota(&Session::handleDownload));
  mux.handle("POST", "/api/folder", rota(&Session::handleFolder));
  mux.handle("POST", "/api/close", rota(&Session::handleClose));
  mux.handle("GET", "/api/versao", [](const http::Request&, http::Response& res) {
    http::WriteJSON(res, 200,
                    Json{{"versao", std::string(versao::Versao)},
                         {"build", versao::NumeroBuild()},
                         {"data", std::string(versao::BuildData)},
                         {"texto", versao::Texto()}});
  });
  return mux;
}

base::Result<std::unique_ptr<Servidor>> ServeUI(const http::FileTree& files, Session& session) {
  VB_TRY_ASSIGN(http::Listener listener, http::Listener::Listen(0));
  const int porta = listener.port();
  std::string chave = novaChave();
  http::Router mux = session.Handler();
  mux.guard("/api/", http::RequireHeader(kCabecalhoChave, chave));
  mux.guard("/api/", somenteJSON);
  mux.files(files);
  auto s = std::make_unique<servidor>(std::move(mux), std::move(chave), porta);
  s->start(std::move(listener));
  return s;
}

std::string EnderecoJanela(const Servidor& servidor) { return servidor.BaseURL() + "#k=" + servidor.Chave(); }

}  // namespace velmarin::panel
