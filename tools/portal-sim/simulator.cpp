/*
 * Runs the local HTTP server that plays portal, storage and updater, and lets a test steer it.
 * Each request enters through Server::atender, which reads the body, hands control paths off at
 * once, records the rest, applies injected faults and only then routes by path prefix. The
 * Simulator methods at the end are thin forwards to Server. Test threads and httplib workers share
 * the state, so mu guards the companies, faults and recorded requests. start() must succeed before
 * the port is known, and stop() wakes held requests before shutting the server down.
 */
#include "portal-sim/simulator.h"

#include <algorithm>
#include <cctype>

#include "base/timefmt.h"
#include "portal-sim/internal.h"

namespace velmarin::portalsim {
namespace detail {
namespace {

// Portal request bodies are small; anything larger is refused before it is read whole.
constexpr std::size_t kCorpoMaximo = 8u << 20;

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative char values, which UTF-8 bytes can produce.
std::string minusculas(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Not symmetric: `a` is the fault's pattern, where empty or "*" matches every method, and `b` is
// the request's method.
bool mesmoMetodo(const std::string& a, const std::string& b) {
  return a.empty() || a == "*" || minusculas(a) == minusculas(b);
}

// Headers that httplib adds to the request for the handler's sake; not sent by the client.
bool cabecalhoDoServidor(const std::string& nome) {
  return nome == "REMOTE_ADDR" || nome == "REMOTE_PORT" || nome == "LOCAL_ADDR" || nome == "LOCAL_PORT";
}

// Returns -1 for a non-hex character, which percentDecode uses as its validity test.
int hexValor(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The `replace` handler turns invalid UTF-8 into U+FFFD. With the default handler dump() would
// throw on such bytes, which can come from a client's own text.
void responderJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void responderErro(httplib::Response& res, int status, std::string_view codigo, std::string_view mensagem) {
  responderJson(res, status, Json{{"erro", Json{{"codigo", codigo}, {"mensagem", mensagem}}}});
}

// Decodes valid escapes and copies a malformed or truncated one unchanged, so "%2F" becomes '/' (2
// * 16 + 15 = 47) while "100%" and "%zz" stay as they are. '+' is not turned into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValor(s[i + 1]) >= 0 && hexValor(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValor(s[i + 1]) * 16 + hexValor(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded slash stays inside its segment:
// "/execucoes/a%2Fb/concluir" gives "execucoes", "a/b", "concluir". Leading, trailing and doubled
// slashes yield no empty segments.
std::vector<std::string> segmentos(std::string_view rawPath) {
  std::vector<std::string> out;
  std::size_t inicio = 0;
  while (inicio <= rawPath.size()) {
    // With no further slash, find() returns npos and min() turns it into the end of the path;
    // `inicio` then becomes size + 1 and ends the loop.
    const std::size_t fim = std::min(rawPath.find('/', inicio), rawPath.size());
    if (fim > inicio) out.push_back(percentDecode(rawPath.substr(inicio, fim - inicio)));
    inicio = fim + 1;
  }
  return out;
}

std::string agoraUTC() { return base::rfc3339UTC(std::chrono::system_clock::now()); }

// The pointer refers to the entry inside the map, so callers hold mu for as long as they use it.
// An unknown token gives nullptr.
EmpresaEstado* Estado::empresa(const std::string& token) {
  auto it = empresas.find(token);
  return it == empresas.end() ? nullptr : &it->second;
}

// Both id and token must match, so one company asking for another's execution gets nullptr, just
// as for an unknown id.
ExecucaoReg* Estado::execucao(const std::string& token, const std::string& id) {
  auto it = std::ranges::find_if(execucoes, [&](const ExecucaoReg& x) { return x.id == id && x.token == token; });
  return it == execucoes.end() ? nullptr : &*it;
}

ArquivoReg* Estado::arquivo(const std::string& token, const std::string& id) {
  auto it = std::ranges::find_if(arquivos, [&](const ArquivoReg& a) { return a.id == id && a.token == token; });
  return it == arquivos.end() ? nullptr : &*it;
}

// Looks up by object key alone, because a storage request carries a signed address and no company
// token. Server::storage copies what it needs from the entry before releasing mu.
ArquivoReg* Estado::arquivoPorChaveR2(const std::string& chaveR2) {
  auto it = std::ranges::find_if(arquivos, [&](const ArquivoReg& a) { return a.chaveR2 == chaveR2; });
  return it == arquivos.end() ? nullptr : &*it;
}

Server::Server(Simulator::Options o) : opts(std::move(o)) {
  // Enough workers that a few stalled (delayed) requests never starve the others.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle kept-alive connection holds its worker until this runs out, and stop() waits
  // for every worker: keep it short so stopping never waits long.
  http.set_keep_alive_timeout(1);
  // httplib picks the reader variant when it expects a request body and falls back to the plain
  // one otherwise, so the methods below register both. `atender` sees a null reader in the second
  // case.
  const auto comCorpo = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { atender(req, res, &reader); };
  const auto semCorpo = [this](const httplib::Request& req, httplib::Response& res) { atender(req, res, nullptr); };
  // httplib also sends HEAD requests through the Get handlers, which is how storage() comes to see
  // them.
  http.Get(".*", semCorpo);
  http.Post(".*", comCorpo);
  http.Post(".*", semCorpo);
  http.Put(".*", comCorpo);
  http.Put(".*", semCorpo);
  http.Patch(".*", comCorpo);
  http.Patch(".*", semCorpo);
  http.Delete(".*", comCorpo);
  http.Delete(".*", semCorpo);
}

void Server::atender(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  const std::size_t q = req.target.find('?');
  // Path and query are cut from the raw target, still percent-encoded, because segmentos() needs
  // to tell "%2F" from a real slash.
  Chamada c{req, res, req.target.substr(0, q), q == std::string::npos ? "" : req.target.substr(q + 1), req.body};
  const bool envio = req.method == "PUT" && c.path.starts_with(kStoragePrefix);

  // Upload bodies are streamed to disk by the storage; every other body is read here.
  if (!envio && reader != nullptr) {
    bool grande = false;
    // Returning false aborts the read, which makes `lido` false as well. `grande` is therefore
    // tested first; otherwise an oversized body would be answered 400 instead of 413.
    const bool lido = (*reader)([&](const char* data, std::size_t n) {
      if (c.body.size() + n > kCorpoMaximo) {
        grande = true;
        return false;
      }
      c.body.append(data, n);
      return true;
    });
    if (grande) return responderErro(res, 413, "corpo_grande", "Corpo da requisição grande demais.");
    if (!lido) return responderErro(res, 400, "corpo_incompleto", "Corpo da requisição incompleto.");
  }

  // Control calls leave before the recording and the faults, so a test driving the simulator
  // neither shows up in `recebidos` nor uses up a fault meant for the client.
  if (c.path.starts_with(kControlPrefix)) return control(c);

  Recebido r{req.method, c.path, c.query, envio ? std::string() : c.body, {}};
  for (const auto& [nome, valor] : req.headers) {
    // The filter compares httplib's own upper-case spelling, so it has to run before the name is
    // lower-cased.
    if (!cabecalhoDoServidor(nome)) r.headers.emplace(minusculas(nome), valor);
  }
  {
    // Recorded before any fault applies, so a request answered by an injected status is still
    // listed. The lock ends here because aplicarFalhas takes mu itself.
    std::lock_guard lock(mu);
    recebidos.push_back(std::move(r));
  }

  if (aplicarFalhas(req, res, c.path)) {
    // A faulted upload never reaches storage(), so its unread body has to be dealt with here.
    if (envio) descartarCorpo(req, reader);
    return;
  }
  if (c.path.starts_with(kStoragePrefix)) return storage(c, reader);
  // The added "/" keeps a longer name that merely starts with the prefix from matching. The
  // portal's bare prefix is accepted too, the updater's is not.
  if (c.path.starts_with(std::string(kUpdaterPrefix) + "/")) return updater(c);
  if (c.path == kPortalPrefix || c.path.starts_with(std::string(kPortalPrefix) + "/")) return portal(c);
  responderErro(res, 404, "nao_encontrado", "Rota não encontrada.");
}

// Returns true when the response is already filled in and routing must stop. One request can use
// up one delay and one status together: it waits first, then gets the status. With a delay alone
// it returns false and the request is handled normally.
bool Server::aplicarFalhas(const httplib::Request& req, httplib::Response& res, const std::string& rawPath) {
  std::optional<Falha> atraso, status;
  {
    std::unique_lock lock(mu);
    for (auto it = falhas.begin(); it != falhas.end();) {
      auto& alvo = it->status == 0 ? atraso : status;
      // Only the first match of each kind is taken. With two status faults for the same path, the
      // second stays queued, its count untouched, for a later request.
      if (!alvo && mesmoMetodo(it->method, req.method) && rawPath.find(it->pathPart) != std::string::npos) {
        // Copied before the count drops, since the entry may be erased on the next line and is
        // needed after the loop.
        alvo = *it;
        if (--it->times <= 0) {
          it = falhas.erase(it);
          continue;
        }
      }
      ++it;
    }
    if (atraso) {
      // The counter is read under mu, so only a release that comes after this point ends the wait.
      // wait_for gives mu up while waiting, which lets other requests proceed.
      const std::uint64_t liberacao = liberacoes;
      parado.wait_for(lock, atraso->delay, [&] { return parando || liberacoes != liberacao; });
    }
  }
  if (!status) return false;
  // The content type follows the body: text that parses as JSON is sent as JSON, anything else as
  // an HTML page.
  const bool json = nlohmann::json::accept(status->body);
  res.status = status->status;
  res.set_content(status->body, json ? "application/json" : "text/html; charset=utf-8");
  return true;
}

// Adding a token that already exists replaces that company's whole state, including its routines.
void Server::adicionarEmpresa(Empresa e) {
  std::lock_guard lock(mu);
  std::int64_t numero = 0;
  // At most 17 digits, so stoll cannot overflow.
  const bool numerico = !e.id.empty() && e.id.size() < 18 &&
                        std::ranges::all_of(e.id, [](unsigned char ch) { return std::isdigit(ch) != 0; });
  if (numerico) {
    numero = std::stoll(e.id);
    // Keeps generated numbers above every given one: with the next number at 10, adding id "42"
    // moves it to 43.
    estado.proximaEmpresa = std::max(estado.proximaEmpresa, numero + 1);
  } else {
    numero = estado.proximaEmpresa++;
    e.id = std::to_string(numero);
  }
  EmpresaEstado novo;
  novo.dados = std::move(e);
  novo.idNumero = numero;
  if (novo.dados.aceita) novo.aceitoEm = agoraUTC();
  estado.empresas.insert_or_assign(novo.dados.token, std::move(novo));
}

void Server::definirAtiva(const std::string& token, bool ativa) {
  std::lock_guard lock(mu);
  if (auto* e = estado.empresa(token)) e->dados.ativa = ativa;
}

// An unknown token stores nothing and returns an empty string.
std::string Server::adicionarRotina(const std::string& token, Rotina r) {
  std::lock_guard lock(mu);
  auto* e = estado.empresa(token);
  if (e == nullptr) return {};
  if (r.id.empty()) r.id = estado.novoId("rot-");
  e->rotinas.push_back(r);
  return r.id;
}

void Server::injetar(Falha f) {
  std::lock_guard lock(mu);
  // aplicarFalhas decrements only after using a fault, so one queued with zero times would still
  // fire once.
  if (f.times > 0) falhas.push_back(std::move(f));
}

void Server::definirTTL(std::chrono::seconds ttl) {
  std::lock_guard lock(mu);
  presignTTL = ttl;
}

void Server::limparRecebidos() {
  std::lock_guard lock(mu);
  recebidos.clear();
}

// Returns a copy made under mu, so the caller can walk it while requests keep arriving.
std::vector<Recebido> Server::copiaRecebidos() const {
  std::lock_guard lock(mu);
  return recebidos;
}

Json Server::listaExecucoes() const {
  std::lock_guard lock(mu);
  Json out = Json::array();
  for (const auto& x : estado.execucoes) out.push_back(execucaoJson(x, true));
  return out;
}

Json Server::listaArquivos() const {
  std::lock_guard lock(mu);
  Json out = Json::array();
  for (const auto& a : estado.arquivos) out.push_back(arquivoJson(a, true));
  return out;
}

Json Server::listaHeartbeats() const {
  std::lock_guard lock(mu);
  return Json(estado.heartbeats);
}

// A counter rather than a flag: requests waiting now see it change, while those delayed later take
// the new value as their start and wait normally.
void Server::liberarAtrasos() {
  {
    std::lock_guard lock(mu);
    ++liberacoes;
  }
  parado.notify_all();
}

// An unknown token gives an empty array, the same as a company without routines.
Json Server::listaRotinas(const std::string& token) const {
  std::lock_guard lock(mu);
  Json out = Json::array();
  const auto e = estado.empresas.find(token);
  if (e != estado.empresas.end()) {
    for (const auto& r : e->second.rotinas) out.push_back(rotinaJson(r));
  }
  return out;
}

}  // namespace detail

Simulator::Simulator(Options opts) : impl_(std::make_unique<detail::Server>(std::move(opts))) {}

Simulator::~Simulator() { stop(); }

base::Result<> Simulator::start() {
  auto& s = *impl_;
  if (!s.assinador.gerarChave()) return base::fail("portal-sim: libsodium não inicializou");
  std::error_code ec;
  std::filesystem::create_directories(s.opts.storageDir, ec);
  if (ec) return base::fail("portal-sim: criar a pasta do armazenamento: " + ec.message());
  // Binding happens on the caller's thread, so a port conflict is returned as an error and the
  // port is known before the listening thread starts. Port 0 lets the system choose.
  const int port = s.opts.port == 0 ? s.http.bind_to_any_port(s.opts.host)
                                    : (s.http.bind_to_port(s.opts.host, s.opts.port) ? s.opts.port : -1);
  if (port <= 0) {
    return base::fail("portal-sim: não foi possível escutar em " + s.opts.host + ":" + std::to_string(s.opts.port));
  }
  s.port = port;
  s.thread = std::thread([&s] { s.http.listen_after_bind(); });
  return {};
}

// Held requests are woken before http.stop(), which waits for the workers; otherwise stopping
// would last as long as the longest delay. `parando` is set under mu so that a request about to
// wait cannot miss it. The joinable() check allows repeated calls and a stop without a start.
void Simulator::stop() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.parando = true;
  }
  s.parado.notify_all();
  s.http.stop();
  if (s.thread.joinable()) s.thread.join();
}

int Simulator::port() const { return impl_->port; }
std::string Simulator::baseURL() const { return impl_->baseURL(); }
std::string Simulator::portalURL() const { return impl_->baseURL() + std::string(detail::kPortalPrefix); }

namespace {
// Converts by writing the text and parsing it again. Objects in nlohmann::json are sorted by key,
// so the original member order is not kept.
nlohmann::json semOrdem(const detail::Json& j) {
  return nlohmann::json::parse(j.dump(-1, ' ', false, detail::Json::error_handler_t::replace));
}
}  // namespace

void Simulator::addEmpresa(Empresa e) { impl_->adicionarEmpresa(std::move(e)); }
base::Result<> Simulator::carregarSemente(const nlohmann::json& seed) { return detail::carregarSemente(*impl_, seed); }
void Simulator::setAtiva(const std::string& token, bool ativa) { impl_->definirAtiva(token, ativa); }
std::string Simulator::addRotina(const std::string& token, Rotina r) {
  return impl_->adicionarRotina(token, std::move(r));
}

void Simulator::injectStatus(std::string method, std::string pathPart, int status, std::string body, int times) {
  impl_->injetar(detail::Falha::comStatus(std::move(method), std::move(pathPart), status, std::move(body), times));
}

void Simulator::injectDelay(std::string method, std::string pathPart, std::chrono::milliseconds delay, int times) {
  impl_->injetar(detail::Falha::comAtraso(std::move(method), std::move(pathPart), delay, times));
}

void Simulator::releaseDelays() { impl_->liberarAtrasos(); }

std::vector<Recebido> Simulator::recebidos() const { return impl_->copiaRecebidos(); }
void Simulator::limparRecebidos() { impl_->limparRecebidos(); }
nlohmann::json Simulator::execucoes() const { return semOrdem(impl_->listaExecucoes()); }
nlohmann::json Simulator::arquivos() const { return semOrdem(impl_->listaArquivos()); }
nlohmann::json Simulator::heartbeats() const { return semOrdem(impl_->listaHeartbeats()); }
nlohmann::json Simulator::rotinas(const std::string& token) const { return semOrdem(impl_->listaRotinas(token)); }
// Joins the path exactly as storage() does and does not check that the file exists.
std::filesystem::path Simulator::objeto(const std::string& key) const { return impl_->opts.storageDir / key; }
void Simulator::setPresignTTL(std::chrono::seconds ttl) { impl_->definirTTL(ttl); }

}  // namespace velmarin::portalsim
