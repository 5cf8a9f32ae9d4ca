// The control surface under /_sim/: how tests and the demo in other processes
// seed companies, inject faults and read back what the simulator received.
//
//   GET    /_sim/recebidos                 requests received, in order
//   DELETE /_sim/recebidos                 forget them
//   GET    /_sim/execucoes | arquivos | heartbeats
//   GET    /_sim/rotinas?token=T           the company's routines
//   POST   /_sim/empresas                  {"token", "id", "nome", "cnpj", "ativa", "aceita", "pasta_destino",
//                                           "cota_bytes", "tipos_rotina", "rotinas"}
//   POST   /_sim/ativa                     {"token", "ativa"}
//   POST   /_sim/rotinas                   {"token", ...routine members} -> {"id"}
//   POST   /_sim/inject                    {"method", "path", "status", "body", "delay_ms", "times"}
//   POST   /_sim/presign                   {"ttl_s"}
//   POST   /_sim/liberar                   lets every request held by a delay go on

#include "portal-sim/internal.h"

namespace velmarin::portalsim::detail {
namespace {

// Reads one member, with the default standing in for one that is absent or null. A wrong type
// becomes an error naming the member, so route handlers can answer 400 instead of letting the JSON
// exception escape. A value that isn't an object contains no keys and therefore gives the default
// too.
template <typename T>
base::Result<T> ler(const nlohmann::json& j, const char* key, T padrao) {
  try {
    if (!j.contains(key) || j.at(key).is_null()) return padrao;
    return j.at(key).get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::fail(std::string("membro \"") + key + "\" com tipo errado");
  }
}

Json recebidoJson(const Recebido& r) {
  Json headers = Json::object();
  // Values are grouped by name because a header may be repeated: two X-A headers become "X-A":
  // ["1", "2"]. A single one is still a list.
  for (const auto& [nome, valor] : r.headers) headers[nome].push_back(valor);
  return Json{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}, {"headers", headers}};
}

// Registers the company before its routines, since a routine is attached through the company's
// token. When a routine is malformed the error is returned at once, and the company and the
// routines before it stay registered.
base::Result<> adicionarEmpresaDeJson(Server& s, const nlohmann::json& j) {
  VB_TRY_ASSIGN(Empresa e, empresaDeJson(j));
  // Kept apart because e is moved away on the next line while the routines still need the token.
  const std::string token = e.token;
  s.adicionarEmpresa(std::move(e));
  if (j.contains("rotinas")) {
    if (!j.at("rotinas").is_array()) return base::fail("\"rotinas\" deve ser uma lista");
    for (const auto& rj : j.at("rotinas")) {
      VB_TRY_ASSIGN(Rotina r, rotinaDeJson(rj));
      (void)s.adicionarRotina(token, std::move(r));
    }
  }
  return {};
}

}  // namespace

// Builds a company in which only "token" is required. The other members fall back to test
// defaults, so a seed can be as short as {"token": "t1"}.
base::Result<Empresa> empresaDeJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail("empresa deve ser um objeto JSON");
  Empresa e;
  VB_TRY_ASSIGN(e.token, ler<std::string>(j, "token", ""));
  if (e.token.empty()) return base::fail("empresa sem \"token\"");
  // The id may come as a number or as a string: 42 and "42" both end up as "42".
  if (j.contains("id") && j.at("id").is_number_integer()) {
    e.id = std::to_string(j.at("id").get<std::int64_t>());
  } else {
    VB_TRY_ASSIGN(e.id, ler<std::string>(j, "id", ""));
  }
  VB_TRY_ASSIGN(e.nome, ler<std::string>(j, "nome", "Empresa de Teste Ltda"));
  VB_TRY_ASSIGN(e.cnpj, ler<std::string>(j, "cnpj", "12345678000195"));
  VB_TRY_ASSIGN(e.ativa, ler<bool>(j, "ativa", true));
  VB_TRY_ASSIGN(e.aceita, ler<bool>(j, "aceita", false));
  // The default is the value the record already has, so the quota's default stays defined in one
  // place.
  VB_TRY_ASSIGN(e.cotaBytes, ler<std::int64_t>(j, "cota_bytes", e.cotaBytes));
  // Assigned only when present and not null, so that an empty folder name stays distinct from no
  // folder given.
  if (j.contains("pasta_destino") && !j.at("pasta_destino").is_null()) {
    VB_TRY_ASSIGN(e.pastaDestino, ler<std::string>(j, "pasta_destino", ""));
  }
  if (j.contains("tipos_rotina")) {
    if (!j.at("tipos_rotina").is_array()) return base::fail("\"tipos_rotina\" deve ser uma lista");
    // The preset types are replaced, not extended: an empty list leaves the company with none,
    // while leaving the member out keeps the presets.
    e.tiposRotina.clear();
    for (const auto& t : j.at("tipos_rotina")) {
      VB_TRY_ASSIGN(std::string tipo, ler<std::string>(t, "tipo", ""));
      // A type without a name shows its own code as the name.
      VB_TRY_ASSIGN(std::string nome, ler<std::string>(t, "nome", tipo));
      e.tiposRotina.push_back({tipo, nome});
    }
  }
  return e;
}

// No member is required, and unknown ones are ignored; that lets the control route pass its whole
// body, "token" included.
base::Result<Rotina> rotinaDeJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail("rotina deve ser um objeto JSON");
  Rotina r;
  VB_TRY_ASSIGN(r.id, ler<std::string>(j, "id", ""));
  VB_TRY_ASSIGN(r.chave, ler<std::string>(j, "chave", ""));
  VB_TRY_ASSIGN(r.tipo, ler<std::string>(j, "tipo", "zip_arquivos"));
  VB_TRY_ASSIGN(r.nome, ler<std::string>(j, "nome", ""));
  VB_TRY_ASSIGN(r.horario, ler<std::string>(j, "horario", "00:00"));
  VB_TRY_ASSIGN(r.quantidadeArquivos, ler<int>(j, "quantidade_arquivos", r.quantidadeArquivos));
  VB_TRY_ASSIGN(r.retencaoDias, ler<int>(j, "retencao_dias", r.retencaoDias));
  VB_TRY_ASSIGN(r.ativo, ler<bool>(j, "ativo", true));
  return r;
}

base::Result<> carregarSemente(Server& s, const nlohmann::json& seed) {
  // The seed may be the list itself or an object holding it under "empresas"; the pointer selects
  // one without copying.
  const nlohmann::json* lista = &seed;
  if (seed.is_object()) {
    if (!seed.contains("empresas")) return base::fail("semente sem \"empresas\"");
    lista = &seed.at("empresas");
  }
  if (!lista->is_array()) return base::fail("\"empresas\" deve ser uma lista");
  // Loading stops at the first entry that fails, with the companies before it already added.
  for (const auto& j : *lista) VB_TRY(adicionarEmpresaDeJson(s, j));
  return {};
}

// Matches method and route together, one block after another, and each match answers and returns.
// Members are checked before the state is changed, except that a company's routines are parsed one
// by one after it is added.
void Server::control(Chamada& c) {
  // The path must already start with the prefix: "/_sim/rotinas" leaves "rotinas".
  const std::string rota = c.path.substr(kControlPrefix.size());
  const std::string& m = c.req.method;
  // An empty body counts as {}, so routes that need no members work without one. The false
  // argument makes a parse error yield a discarded value instead of an exception.
  const nlohmann::json corpo = nlohmann::json::parse(c.body.empty() ? "{}" : c.body, nullptr, false);
  if (corpo.is_discarded()) return responderErro(c.res, 400, "json_invalido", "corpo não é JSON");
  const auto recusar = [&](const base::Error& err) { responderErro(c.res, 400, "invalido", err.text()); };

  if (m == "GET" && rota == "recebidos") {
    Json out = Json::array();
    for (const auto& r : copiaRecebidos()) out.push_back(recebidoJson(r));
    return responderJson(c.res, 200, out);
  }
  if (m == "DELETE" && rota == "recebidos") {
    limparRecebidos();
    c.res.status = 204;
    return;
  }
  if (m == "GET" && rota == "execucoes") return responderJson(c.res, 200, listaExecucoes());
  if (m == "GET" && rota == "arquivos") return responderJson(c.res, 200, listaArquivos());
  if (m == "GET" && rota == "heartbeats") return responderJson(c.res, 200, listaHeartbeats());
  if (m == "GET" && rota == "rotinas") return responderJson(c.res, 200, listaRotinas(c.req.get_param_value("token")));
  if (m == "POST" && rota == "empresas") {
    if (auto ok = adicionarEmpresaDeJson(*this, corpo); !ok) return recusar(ok.error());
    c.res.status = 201;
    return;
  }
  if (m == "POST" && rota == "ativa") {
    auto token = ler<std::string>(corpo, "token", "");
    // Leaving "ativa" out switches the company on.
    auto ativa = ler<bool>(corpo, "ativa", true);
    if (!token || !ativa) return recusar(!token ? token.error() : ativa.error());
    definirAtiva(*token, *ativa);
    c.res.status = 204;
    return;
  }
  if (m == "POST" && rota == "rotinas") {
    auto token = ler<std::string>(corpo, "token", "");
    auto r = rotinaDeJson(corpo);
    if (!token || !r) return recusar(!token ? token.error() : r.error());
    // An empty id is how adicionarRotina reports that no company has the token.
    const std::string id = adicionarRotina(*token, std::move(*r));
    if (id.empty()) return responderErro(c.res, 404, "empresa_nao_encontrada", "nenhuma empresa com esse token");
    return responderJson(c.res, 201, Json{{"id", id}});
  }
  if (m == "POST" && rota == "inject") {
    auto method = ler<std::string>(corpo, "method", "");
    auto path = ler<std::string>(corpo, "path", "");
    auto status = ler<int>(corpo, "status", 0);
    auto body = ler<std::string>(corpo, "body", "");
    auto atraso = ler<std::int64_t>(corpo, "delay_ms", 0);
    auto times = ler<int>(corpo, "times", 1);
    // These three share one result type and can be looped over, each reporting its own error; the
    // numeric ones differ in type and share a message.
    for (const auto* r : {&method, &path, &body}) {
      if (!*r) return recusar(r->error());
    }
    if (!status || !atraso || !times) return recusar(base::Error("status, delay_ms e times devem ser números"));
    // Zero, the default of both, means not given, and a fault with neither would do nothing.
    // Negative values count as not given too.
    if (*atraso <= 0 && *status <= 0) return recusar(base::Error("informe status ou delay_ms"));
    // With both given, two separate faults are queued, the delay first, each with its own count:
    // delay_ms 200, status 503 and times 2 make two delays and two 503 answers.
    if (*atraso > 0) injetar(Falha::comAtraso(*method, *path, std::chrono::milliseconds(*atraso), *times));
    if (*status > 0) injetar(Falha::comStatus(*method, *path, *status, *body, *times));
    c.res.status = 204;
    return;
  }
  if (m == "POST" && rota == "presign") {
    // 900 seconds equals the server's initial 15 minutes, so a body without "ttl_s" restores that.
    auto ttl = ler<std::int64_t>(corpo, "ttl_s", 900);
    if (!ttl) return recusar(ttl.error());
    definirTTL(std::chrono::seconds(*ttl));
    c.res.status = 204;
    return;
  }
  if (m == "POST" && rota == "liberar") {
    liberarAtrasos();
    c.res.status = 204;
    return;
  }
  // A known route called with the wrong method also ends here, with 404 and not 405.
  responderErro(c.res, 404, "nao_encontrado", "rota de controle desconhecida");
}

}  // namespace velmarin::portalsim::detail
