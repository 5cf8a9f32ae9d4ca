/*
 * Decides which screen the panel shows and keeps the session's token and folder in step with the
 * portal, the vault and the local store. snapshot does most of this: the token, the company and
 * its acceptance lead to the token, acceptance or configuration screen, and remember copies the
 * portal's folder and routines on the way. handleSession, handleToken and handleAceitar end in
 * snapshot once their own checks pass. mu_ guards token_, pasta_ and closeFunc_ once the session
 * is in use, and is released before portal and database calls.
 */
#include "panel/session.h"

#include <utility>

#include "http/json.h"
#include "panel/entrada.h"
#include "platform/host.h"
#include "secret/vault.h"

namespace velmarin::panel {
namespace {

constexpr const char* kInformeToken = "Informe o token gerado no cadastro.";
constexpr const char* kColeToken = "Cole o token antes de aceitar.";
constexpr const char* kMotorPadrao = "firebird";

// The page learns whether a password is stored from senha_definida; the stored bytes are not
// copied.
rotinaTela deLocal(const store::ConfigLocal& r) {
  return rotinaTela{.chave = r.Chave,
                    .tipo = r.Tipo,
                    .nome = r.Nome,
                    .horario = r.Horario,
                    .quantidade_arquivos = r.QuantidadeArquivos,
                    .retencao_dias = r.RetencaoDias,
                    .ativo = r.Ativo,
                    .motor = r.Motor,
                    .config = detalheTela(r.ConfigJSON),
                    .senha_definida = !r.Senha.empty()};
}

// Sets ativo to true without looking, which holds because juntar passes active routines alone. The
// catalogue sent to the portal carries no engine, detail or password, so a database routine starts
// with the default engine and an empty detail.
rotinaTela deRemota(const cloud::RotinaRemota& r) {
  return rotinaTela{.chave = r.chave,
                    .tipo = r.tipo,
                    .nome = r.nome,
                    .horario = r.horario,
                    .quantidade_arquivos = r.quantidade_arquivos,
                    .retencao_dias = r.retencao_dias,
                    .ativo = true,
                    .motor = r.tipo == "banco_dados" ? kMotorPadrao : "",
                    .config = Json::object(),
                    .senha_definida = false};
}

}  // namespace

// The JSON library finds this overload by argument-dependent lookup, which is what lets the tela
// version assign a whole vector of rows.
void to_json(Json& j, const rotinaTela& r) {
  j = Json::object();
  j["chave"] = r.chave;
  j["tipo"] = r.tipo;
  j["nome"] = r.nome;
  j["horario"] = r.horario;
  j["quantidade_arquivos"] = r.quantidade_arquivos;
  j["retencao_dias"] = r.retencao_dias;
  j["ativo"] = r.ativo;
  if (!r.motor.empty()) j["motor"] = r.motor;
  j["config"] = r.config;
  j["senha_definida"] = r.senha_definida;
}

// Empty or unset members are left out, so the page must read a missing locais or arquivos as an
// empty list.
void to_json(Json& j, const tela& t) {
  j = Json::object();
  j["tela"] = t.tela;
  if (!t.erro.empty()) j["erro"] = t.erro;
  if (t.empresa) j["empresa"] = *t.empresa;
  if (t.config) j["config"] = *t.config;
  if (!t.locais.empty()) j["locais"] = t.locais;
  if (!t.arquivos.empty()) j["arquivos"] = t.arquivos;
}

// Parsing with exceptions off yields a discarded value for malformed or empty text. That, and JSON
// that is not an object, becomes {}, so the page can count on an object.
Json detalheTela(const std::string& texto) {
  Json value = Json::parse(texto, nullptr, false);
  return value.is_discarded() || !value.is_object() ? Json::object() : value;
}

// Chooses one source rather than merging: with one local routine and three on the portal, the
// result is the local one alone. The portal's routines appear when the local list is empty.
std::vector<rotinaTela> juntar(const std::vector<cloud::RotinaRemota>& remotas,
                               const std::vector<store::ConfigLocal>& locais) {
  std::vector<rotinaTela> out;
  if (!locais.empty()) {
    for (const store::ConfigLocal& r : locais) out.push_back(deLocal(r));
    return out;
  }
  for (const cloud::RotinaRemota& r : remotas) {
    if (!r.chave.empty() && r.ativo) out.push_back(deRemota(r));
  }
  return out;
}

Session::Session(const cloud::Client& cloud, std::shared_ptr<store::DB> db, base::LogSink log,
                 std::shared_ptr<job::Hub> hub)
    : cloud_(cloud), db_(std::move(db)), hub_(hub ? std::move(hub) : job::NewHub()), log_(std::move(log)) {}

std::unique_ptr<Session> NewSession(const cloud::Client& cloud, std::shared_ptr<store::DB> db, base::LogSink log,
                                    std::shared_ptr<job::Hub> hub) {
  auto s = std::make_unique<Session>(cloud, std::move(db), std::move(log), std::move(hub));
  // An unreadable vault is the same as none: the page asks for the token again.
  if (base::Result<std::string> token = secret::Load()) s->token_ = std::move(*token);
  return s;
}

void Session::SetClose(std::function<void()> close) {
  std::lock_guard lock(mu_);
  closeFunc_ = std::move(close);
}

// Returns a copy, so a caller can use the token through a slow portal call without holding the
// lock.
std::string Session::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string Session::pasta() const {
  std::lock_guard lock(mu_);
  return pasta_;
}

// With no token there is nothing to write, and the vault keeps what it has.
base::Result<> Session::persist() {
  const std::string t = token();
  if (t.empty()) return {};
  return secret::Save(t);
}

// The vault write's failure leaves the answer as it is: the token still works in this
// window, and the next window asks for it again.
void Session::guardarToken() {
  if (base::Result<> saved = persist(); !saved) log_("painel: gravar token: " + saved.error().text());
}

// Stops at the first stage that fails, and its screen carries the error. The token goes to the
// vault once the portal reports the company as accepted, so an unaccepted one is not saved here.
tela Session::snapshot(const base::Context& ctx) {
  const std::string t = token();
  if (t.empty()) return tela{.tela = kTelaToken};
  base::Result<cloud::Empresa> empresa = cloud_.Empresa(ctx, t);
  if (!empresa) return tela{.tela = kTelaToken, .erro = empresa.error().text()};
  if (!empresa->aceito) return tela{.tela = kTelaAceite, .empresa = std::move(*empresa)};
  guardarToken();
  base::Result<cloud::ConfiguracaoData> cfg = cloud_.Configuracao(ctx, t);
  if (!cfg) return tela{.tela = kTelaAceite, .erro = cfg.error().text(), .empresa = std::move(*empresa)};
  remember(*cfg);
  // A failure here is not fatal: the configuration screen still appears, with the message in erro
  // and no files.
  base::Result<cloud::ArquivosPage> arquivos = arquivosRecentes(ctx, t);
  tela out{.tela = kTelaConfig, .empresa = std::move(*empresa), .locais = locais(*cfg)};
  if (arquivos) {
    out.arquivos = std::move(arquivos->data);
  } else {
    out.erro = arquivos.error().text();
  }
  // cfg is moved last, since remember and locais read it above.
  out.config = std::move(*cfg);
  return out;
}

void Session::remember(const cloud::ConfiguracaoData& cfg) {
  // An absent folder leaves both the remembered and the stored one unchanged.
  const std::optional<std::string>& pasta = cfg.instalacao.pasta_destino;
  if (pasta) {
    // The lock ends with this block, before the database writes below.
    std::lock_guard lock(mu_);
    pasta_ = *pasta;
  }
  if (db_ == nullptr) return;
  if (pasta) {
    if (base::Result<> r = db_->SetPasta(*pasta); !r) log_("painel: gravar pasta local: " + r.error().text());
  }
  std::vector<store::RotinaLocal> espelho;
  for (const cloud::RotinaRemota& r : cfg.rotinas) {
    // A routine needs both its key and its portal id to be mirrored. Inactive ones are kept with
    // their flag, unlike in juntar.
    if (r.chave.empty() || r.id.empty()) continue;
    espelho.push_back(store::RotinaLocal{.Chave = r.chave,
                                         .Tipo = r.tipo,
                                         .RemoteID = r.id,
                                         .Nome = r.nome,
                                         .Horario = r.horario,
                                         .QuantidadeArquivos = r.quantidade_arquivos,
                                         .RetencaoDias = r.retencao_dias,
                                         .Ativo = r.ativo});
  }
  if (base::Result<> r = db_->ReplaceRotinas(espelho); !r) {
    log_("painel: gravar rotinas do portal: " + r.error().text());
  }
}

// Without a store, or when reading it fails, the page falls back to the portal's active routines.
std::vector<rotinaTela> Session::locais(const cloud::ConfiguracaoData& cfg) {
  if (db_ != nullptr) {
    if (base::Result<std::vector<store::ConfigLocal>> lista = db_->ListConfig()) return juntar(cfg.rotinas, *lista);
  }
  return juntar(cfg.rotinas, {});
}

void Session::handleSession(const http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, Json(snapshot(ctx_)));
}

void Session::handleToken(const http::Request& req, http::Response& res) {
  std::string novo;
  const std::optional<Json> body = lerObjeto(req.body);
  if (!body || !lerTexto(*body, "token", novo) || novo.empty()) {
    http::WriteJSON(res, 400, Json(tela{.tela = kTelaToken, .erro = kInformeToken}));
    return;
  }
  {
    std::lock_guard lock(mu_);
    token_ = std::move(novo);
  }
  tela t = snapshot(ctx_);
  if (t.empresa && t.empresa->aceito) guardarToken();
  http::WriteJSON(res, 200, Json(t));
}

void Session::handleAceitar(const http::Request&, http::Response& res) {
  const std::string t = token();
  if (t.empty()) {
    http::WriteJSON(res, 200, Json(tela{.tela = kTelaToken, .erro = kColeToken}));
    return;
  }
  base::Result<cloud::Configuracao> aceito = cloud_.Aceitar(ctx_, t, platform::HostName());
  if (!aceito) {
    http::WriteJSON(res, 200, Json(tela{.tela = kTelaAceite, .erro = aceito.error().text()}));
    return;
  }
  guardarToken();
  remember(aceito->data);
  http::WriteJSON(res, 200, Json(snapshot(ctx_)));
}

// The answer is written before the callback runs. The callback is copied under the lock and called
// outside it, so it may use methods that take mu_, and a concurrent SetClose cannot replace it
// mid-call.
void Session::handleClose(const http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, Json{{"ok", true}});
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    close = closeFunc_;
  }
  if (close) close();
}

}  // namespace velmarin::panel
