// The portal simulator of the Windows test programs. A program under Wine cannot serve the
// simulator in its own process (its server library exists only for Linux), so each
// Simulator here asks the simulator factory that scripts/test-windows.sh runs natively for
// a fresh simulator of its own, and does everything the in-process one does through that
// simulator's control surface. The tests themselves are the same on both systems.
//
// Environment, set by the test script: VELMARIN_PORTAL_SIM_FABRICA (the factory's address)
// and VELMARIN_PORTAL_SIM_STORAGE (the factory's storage folder, as this side names it).

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "platform/path.h"
#include "portal-sim/simulator.h"
#include "testkit/env.h"

namespace velmarin::portalsim {

namespace detail {

struct Server {
  std::string fabrica;            // the factory's address
  std::filesystem::path raiz;     // its storage folder
  int port = 0;                   // this simulator's, once started
  std::filesystem::path objetos;  // this simulator's storage folder

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // One exchange; a transport failure or a refusal is the test's failure, with the reason.
  [[nodiscard]] base::Result<base::HttpResponse> pedir(const std::string& method, const std::string& url,
                                                       const nlohmann::json* corpo = nullptr) const {
    base::HttpRequest req;
    req.method = method;
    req.url = url;
    if (corpo != nullptr) {
      req.headers = {{"Content-Type", "application/json"}};
      req.body = corpo->dump();
    }
    VB_TRY_ASSIGN(base::HttpResponse res, base::HttpClient().send(base::Context::Background(), req));
    if (res.status >= 300) {
      return base::fail("portal-sim remoto: " + method + " " + url + ": " + std::to_string(res.status) + " " +
                        res.body);
    }
    return res;
  }

  // A control call whose failure would leave the test's premises unmet: it fails loudly.
  nlohmann::json controle(const std::string& method, const std::string& rota,
                          const nlohmann::json* corpo = nullptr) const {
    auto res = pedir(method, base() + "/_sim/" + rota, corpo);
    if (!res) throw std::runtime_error(res.error().text());
    if (res->body.empty()) return nullptr;
    return nlohmann::json::parse(res->body);
  }
};

}  // namespace detail

namespace {

std::string ambiente(const char* nome) { return testkit::env::get(nome).value_or(""); }

}  // namespace

Simulator::Simulator(Options)
    : impl_(std::make_unique<detail::Server>(
          detail::Server{.fabrica = ambiente("VELMARIN_PORTAL_SIM_FABRICA"),
                         .raiz = platform::fromUtf8(ambiente("VELMARIN_PORTAL_SIM_STORAGE")),
                         .port = 0,
                         .objetos = {}})) {}

Simulator::~Simulator() { stop(); }

base::Result<> Simulator::start() {
  auto& s = *impl_;
  if (s.fabrica.empty() || s.raiz.empty()) {
    return base::fail("portal-sim remoto: VELMARIN_PORTAL_SIM_FABRICA e VELMARIN_PORTAL_SIM_STORAGE não definidas");
  }
  VB_TRY_ASSIGN(base::HttpResponse res, s.pedir("POST", s.fabrica + "/simuladores"));
  const auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (j.is_discarded() || !j.contains("porta"))
    return base::fail("portal-sim remoto: resposta da fábrica: " + res.body);
  s.port = j.at("porta").get<int>();
  s.objetos = s.raiz / platform::fromUtf8(j.at("pasta").get<std::string>());
  return {};
}

void Simulator::stop() {
  auto& s = *impl_;
  if (s.port == 0) return;
  (void)s.pedir("DELETE", s.fabrica + "/simuladores/" + std::to_string(s.port));
  s.port = 0;
}

int Simulator::port() const { return impl_->port; }
std::string Simulator::baseURL() const { return impl_->base(); }
std::string Simulator::portalURL() const { return impl_->base() + "/api/v1/integrations/backup"; }

void Simulator::addEmpresa(Empresa e) {
  nlohmann::json j{{"token", e.token}, {"id", e.id},         {"nome", e.nome},           {"cnpj", e.cnpj},
                   {"ativa", e.ativa}, {"aceita", e.aceita}, {"cota_bytes", e.cotaBytes}};
  if (e.pastaDestino) j["pasta_destino"] = *e.pastaDestino;
  j["tipos_rotina"] = nlohmann::json::array();
  for (const auto& t : e.tiposRotina) j["tipos_rotina"].push_back({{"tipo", t.tipo}, {"nome", t.nome}});
  impl_->controle("POST", "empresas", &j);
}

base::Result<> Simulator::carregarSemente(const nlohmann::json& seed) {
  const nlohmann::json& lista = seed.is_object() ? seed.value("empresas", nlohmann::json::array()) : seed;
  for (const auto& empresa : lista) {
    VB_TRY(impl_->pedir("POST", impl_->base() + "/_sim/empresas", &empresa));
  }
  return {};
}

void Simulator::setAtiva(const std::string& token, bool ativa) {
  const nlohmann::json j{{"token", token}, {"ativa", ativa}};
  impl_->controle("POST", "ativa", &j);
}

std::string Simulator::addRotina(const std::string& token, Rotina r) {
  const nlohmann::json j{{"token", token},
                         {"id", r.id},
                         {"chave", r.chave},
                         {"tipo", r.tipo},
                         {"nome", r.nome},
                         {"horario", r.horario},
                         {"quantidade_arquivos", r.quantidadeArquivos},
                         {"retencao_dias", r.retencaoDias},
                         {"ativo", r.ativo}};
  return impl_->controle("POST", "rotinas", &j).at("id").get<std::string>();
}

void Simulator::injectStatus(std::string method, std::string pathPart, int status, std::string body, int times) {
  const nlohmann::json j{{"method", method}, {"path", pathPart}, {"status", status}, {"body", body}, {"times", times}};
  impl_->controle("POST", "inject", &j);
}

void Simulator::injectDelay(std::string method, std::string pathPart, std::chrono::milliseconds delay, int times) {
  const nlohmann::json j{{"method", method}, {"path", pathPart}, {"delay_ms", delay.count()}, {"times", times}};
  impl_->controle("POST", "inject", &j);
}

void Simulator::releaseDelays() { impl_->controle("POST", "liberar"); }

std::vector<Recebido> Simulator::recebidos() const {
  std::vector<Recebido> out;
  for (const auto& j : impl_->controle("GET", "recebidos")) {
    Recebido r{
        .method = j.at("method"), .path = j.at("path"), .query = j.at("query"), .body = j.at("body"), .headers = {}};
    for (const auto& [nome, valores] : j.at("headers").items()) {
      for (const auto& v : valores) r.headers.emplace(nome, v.get<std::string>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

void Simulator::limparRecebidos() { impl_->controle("DELETE", "recebidos"); }
nlohmann::json Simulator::execucoes() const { return impl_->controle("GET", "execucoes"); }
nlohmann::json Simulator::arquivos() const { return impl_->controle("GET", "arquivos"); }
nlohmann::json Simulator::heartbeats() const { return impl_->controle("GET", "heartbeats"); }

nlohmann::json Simulator::rotinas(const std::string& token) const {
  // Tokens of the tests are plain words; nothing in them needs escaping in a query.
  return impl_->controle("GET", "rotinas?token=" + token);
}

std::filesystem::path Simulator::objeto(const std::string& key) const {
  return impl_->objetos / platform::fromUtf8(key);
}

void Simulator::setPresignTTL(std::chrono::seconds ttl) {
  const nlohmann::json j{{"ttl_s", ttl.count()}};
  impl_->controle("POST", "presign", &j);
}

}  // namespace velmarin::portalsim
