// The portal's REST API: bearer token, installation state, validation and the
// records the agent reads, each answered in the portal's own JSON shapes.

#include <algorithm>
#include <cctype>
#include <set>

#include "base/timefmt.h"
#include "portal-sim/internal.h"
#include "portal-sim/validacao.h"

namespace velmarin::portalsim::detail {
namespace {

// Upper bound handed to Validacao::inteiro for tamanho_bytes, the largest value the 64-bit field
// can hold. Whether a file fits the company's space is a separate question, answered by the quota
// test in postUrlEnvio.
constexpr std::int64_t kMaxTamanho = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kPorPaginaPadrao = 15;
constexpr std::int64_t kPorPaginaMaximo = 100;

// Everything a route handler works on, built by Server::portal while it holds the lock. The
// members s, c, token and empresa are references, so a Pedido must not be kept beyond the handler
// call.
struct Pedido {
  Server& s;
  Chamada& c;
  const std::string& token;
  EmpresaEstado& empresa;
  Json entrada;       // the body as a JSON object ({} when there is none)
  std::string param;  // the one {id} path segment, decoded
};

using Acao = void (*)(Pedido&);

// Server::portal picks a row by comparing forma segment by segment through casa and then comparing
// method. Both are views, so they must refer to text that outlives the table, as the string
// literals in rotas() do.
struct Rota {
  std::string_view method;
  std::vector<std::string_view> forma;  // "{}" stands for one path parameter
  Acao acao;
  bool exigeAceite = true;  // refused until the installation is accepted
};

// An unset value is sent as an explicit JSON null, so the key is present in the answer either way.
// Together with naoVazio, an empty hostname or message from the agent is stored as unset and comes
// back as null.
Json opcional(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
std::optional<std::string> naoVazio(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Groups fourteen digits as 2.3.3/4-2, so 12345678000190 becomes 12.345.678/0001-90. Text of
// another length, or with a character that is not a digit, is returned unchanged, which keeps the
// substr calls within range.
std::string cnpjFormatado(const std::string& cnpj) {
  if (cnpj.size() != 14 || !std::ranges::all_of(cnpj, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return cnpj;
  }
  return cnpj.substr(0, 2) + "." + cnpj.substr(2, 3) + "." + cnpj.substr(5, 3) + "/" + cnpj.substr(8, 4) + "-" +
         cnpj.substr(12, 2);
}

// One element of an object key: safe characters only, never "." or "..".
std::string segmentoSeguro(const std::string& s) {
  // The result goes unencoded into the signed URL and into a path under storageDir, so a slash in
  // a file name must not survive as a separator. Replacement is per byte: in the default C locale
  // "ção.zip" in UTF-8 becomes "____o.zip", because each accented letter takes two bytes.
  std::string out;
  for (unsigned char c : s) out.push_back(std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' ? c : '_');
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

void responderValidacao(httplib::Response& res, const Validacao& v) { responderJson(res, 422, v.corpo()); }

void naoEncontrado(httplib::Response& res, std::string_view codigo, std::string_view mensagem) {
  responderErro(res, 404, codigo, mensagem);
}

// Compares ids exactly, unlike the match by key in putConfiguracao. The pointer leads into
// e.rotinas and is lost when putConfiguracao replaces that vector, so use it only within the
// current request.
const Rotina* rotinaPorId(const EmpresaEstado& e, const std::string& id) {
  auto it = std::ranges::find_if(e.rotinas, [&](const Rotina& r) { return r.id == id; });
  return it == e.rotinas.end() ? nullptr : &*it;
}

// --- routes -------------------------------------------------------------------

void getEmpresa(Pedido& p) { responderJson(p.c.res, 200, Json{{"data", p.s.empresaJson(p.empresa)}}); }

// Accepting again is allowed: the hostname and version are refreshed while the first acceptance
// time stays. Setting aceita opens the routes whose exigeAceite is true.
void postAceitar(Pedido& p) {
  Validacao v;
  auto hostname = v.textoPresente(p.entrada, "hostname", "hostname");
  auto versao = v.textoObrigatorio(p.entrada, "versao_agente", "versao_agente", 50);
  // The dereferences below depend on this return: a field that failed validation may have no
  // value.
  if (!v.ok()) return responderValidacao(p.c.res, v);
  auto& e = p.empresa;
  e.dados.aceita = true;
  if (!e.aceitoEm) e.aceitoEm = agoraUTC();
  e.hostname = naoVazio(*hostname);
  e.versaoAgente = *versao;
  responderJson(p.c.res, 200, Json{{"mensagem", "Instalação aceita."}, {"data", p.s.configuracaoJson(e)}});
}

void getConfiguracao(Pedido& p) { responderJson(p.c.res, 200, Json{{"data", p.s.configuracaoJson(p.empresa)}}); }

// Saves all or nothing. The routines are built in novas while v gathers the failures of every
// field, and the company's state is touched only after v.ok(), so a rejected request leaves the
// old configuration whole.
void putConfiguracao(Pedido& p) {
  Validacao v;
  auto pasta = v.textoObrigatorio(p.entrada, "pasta_destino", "pasta_destino", 1024);
  std::vector<Rotina> novas;
  const auto it = p.entrada.find("rotinas");
  if (it == p.entrada.end()) {
    v.falha("rotinas", "validation.present");
  } else if (!it->is_array()) {
    v.falha("rotinas", "validation.array");
  } else {
    // Holds the keys in lower case because the id lookup further down ignores case. Without that,
    // two routines whose keys differ only in case would both pass and take over the same portal
    // id.
    std::set<std::string> chaves;
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& item = (*it)[i];
      // Prefix for the field names in the error report: a bad time in the third routine is
      // reported as rotinas.2.horario, counting from zero.
      const std::string base = "rotinas." + std::to_string(i) + ".";
      if (!item.is_object()) {
        v.falha("rotinas." + std::to_string(i), "validation.array");
        // The member checks below need an object, so a wrong element gets this single failure and
        // the loop goes on to report the others.
        continue;
      }
      Rotina r;
      if (auto chave = v.textoObrigatorio(item, "chave", base + "chave", 36)) {
        std::string baixa = *chave;
        std::ranges::transform(baixa, baixa.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!uuidValido(*chave)) {
          v.falha(base + "chave", "validation.uuid");
        } else if (!chaves.insert(baixa).second) {
          v.falha(base + "chave", "validation.distinct");
        }
        // The key keeps the case the agent sent; the lower-case copy serves only to detect
        // duplicates. An invalid key may be stored here too, but novas is then discarded.
        r.chave = *chave;
      }
      if (auto tipo = v.textoObrigatorio(item, "tipo", base + "tipo", 50)) {
        // The accepted types are those configured for this company, the same list empresaJson
        // sends as tipos_rotina, so a type valid for one installation may be refused for another.
        const auto& tipos = p.empresa.dados.tiposRotina;
        if (std::ranges::none_of(tipos, [&](const TipoRotina& t) { return t.tipo == *tipo; })) {
          v.falha(base + "tipo", "validation.in");
        }
        r.tipo = *tipo;
      }
      if (auto nome = v.textoObrigatorio(item, "nome", base + "nome", 255)) r.nome = *nome;
      if (auto horario = v.textoObrigatorio(item, "horario", base + "horario", 255)) {
        if (!horarioValido(*horario)) v.falha(base + "horario", "validation.date_format");
        r.horario = *horario;
      }
      if (auto q = v.inteiro(item, "quantidade_arquivos", base + "quantidade_arquivos", 1, 365)) {
        // The range of 1 to 365 checked by inteiro is what makes the narrowing to int lossless.
        r.quantidadeArquivos = static_cast<int>(*q);
      }
      if (auto d = v.inteiro(item, "retencao_dias", base + "retencao_dias", 1, 3650))
        r.retencaoDias = static_cast<int>(*d);
      if (auto a = v.booleano(item, "ativo", base + "ativo")) r.ativo = *a;
      novas.push_back(std::move(r));
    }
  }
  if (!v.ok()) return responderValidacao(p.c.res, v);

  // Routines keep their portal id across saves (matched by key); the rest are new.
  auto& atuais = p.empresa.rotinas;
  // Ids have to be settled before the move below, since they are read from the old list. Keeping
  // them matters because executions and catalogue entries refer to a routine by rotinaId.
  for (auto& r : novas) {
    auto antiga = std::ranges::find_if(atuais, [&](const Rotina& a) {
      return std::ranges::equal(a.chave, r.chave,
                                [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    });
    r.id = antiga != atuais.end() ? antiga->id : p.s.estado.novoId("rot-");
  }
  // The request carries the complete list: a routine left out of it disappears here. Its old
  // executions and files remain, but postExecucoes and postUrlEnvio then refuse its id.
  atuais = std::move(novas);
  p.empresa.dados.pastaDestino = *pasta;
  responderJson(p.c.res, 200, Json{{"mensagem", "Configuração salva."}, {"data", p.s.configuracaoJson(p.empresa)}});
}

std::int64_t parametroInteiro(const httplib::Request& req, const char* nome, std::int64_t padrao) {
  if (!req.has_param(nome)) return padrao;
  const std::string v = req.get_param_value(nome);
  // At most nine digits are accepted, so stoll cannot overflow and the page arithmetic in
  // getArquivos stays well within 64 bits. A sign, a space or a tenth digit gives the default
  // instead of an error.
  if (v.empty() || v.size() > 9 || !std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return padrao;
  }
  return std::stoll(v);
}

void getArquivos(Pedido& p) {
  const std::int64_t pagina = std::max<std::int64_t>(1, parametroInteiro(p.c.req, "page", 1));
  // Zero or malformed sizes become 15 and large ones are cut to 100: per_page=0 gives 15 and
  // per_page=500 gives 100.
  std::int64_t porPagina = parametroInteiro(p.c.req, "per_page", kPorPaginaPadrao);
  if (porPagina < 1) porPagina = kPorPaginaPadrao;
  porPagina = std::min(porPagina, kPorPaginaMaximo);

  // Pointers avoid copying the entries. They stay good because the caller's lock keeps
  // estado.arquivos unchanged until the answer is built.
  std::vector<const ArquivoReg*> lista;
  for (const auto& a : p.s.estado.arquivos) {
    if (a.token == p.token) lista.push_back(&a);
  }
  std::ranges::reverse(lista);  // newest first
  const auto total = static_cast<std::int64_t>(lista.size());
  Json data = Json::array();
  // With 32 files and 15 per page, page 3 covers indexes 30 and 31. A page past the end starts at
  // or beyond total, so the loop does not run and data is an empty array rather than an error.
  for (std::int64_t i = (pagina - 1) * porPagina; i < std::min(total, pagina * porPagina); ++i) {
    data.push_back(p.s.arquivoJson(*lista[static_cast<std::size_t>(i)], false));
  }
  // Division rounded up: 32 files at 15 per page give 46 / 15 = 3. An empty list still reports one
  // page.
  const std::int64_t ultima = std::max<std::int64_t>(1, (total + porPagina - 1) / porPagina);
  responderJson(
      p.c.res, 200,
      Json{{"data", data},
           {"meta",
            Json{{"pagina_atual", pagina}, {"ultima_pagina", ultima}, {"por_pagina", porPagina}, {"total", total}}}});
}

void getDownload(Pedido& p) {
  // The lookup takes the token as well as the id, so the id alone does not select an entry.
  const ArquivoReg* a = p.s.estado.arquivo(p.token, p.param);
  if (a == nullptr) return naoEncontrado(p.c.res, "arquivo_nao_encontrado", "Arquivo não encontrado.");
  if (a->status != "enviado") {
    return responderErro(p.c.res, 409, "arquivo_indisponivel", "Este arquivo ainda não está disponível para download.");
  }
  std::string expiraEm;
  const std::string url = p.s.urlAssinada("GET", a->chaveR2, &expiraEm);
  responderJson(p.c.res, 200,
                Json{{"data", Json{{"arquivo_id", a->id},
                                   {"nome", a->nome},
                                   {"tamanho_bytes", a->tamanhoBytes},
                                   {"url_download", url},
                                   {"expira_em", expiraEm}}}});
}

void postExecucoes(Pedido& p) {
  Validacao v;
  auto rotinaId = v.textoObrigatorio(p.entrada, "rotina_id", "rotina_id");
  // The routine must exist in the current configuration. The first test keeps a missing id from
  // being looked up and reported a second time.
  if (rotinaId && rotinaPorId(p.empresa, *rotinaId) == nullptr) v.falha("rotina_id", "validation.exists");
  if (!v.ok()) return responderValidacao(p.c.res, v);
  ExecucaoReg x;
  x.id = p.s.estado.novoId("exe-");
  x.token = p.token;
  x.rotinaId = *rotinaId;
  x.iniciadoEm = agoraUTC();
  p.s.estado.execucoes.push_back(x);
  responderJson(p.c.res, 201, Json{{"data", p.s.execucaoJson(x, false)}});
}

// Checks run in a fixed order: an unknown execution gives 404, a bad body 422, and an execution
// that has already ended 409. Nothing is written until all three pass, so an execution is
// concluded once and its first result stands.
void postConcluir(Pedido& p) {
  ExecucaoReg* x = p.s.estado.execucao(p.token, p.param);
  if (x == nullptr) return naoEncontrado(p.c.res, "execucao_nao_encontrada", "Execução não encontrada.");
  Validacao v;
  auto status = v.textoObrigatorio(p.entrada, "status", "status", 20);
  if (status && *status != "ok" && *status != "falhou") v.falha("status", "validation.in");
  auto mensagem = v.textoOpcional(p.entrada, "mensagem", "mensagem", 5000);
  // A failure must say why.
  if (status == "falhou" && mensagem && mensagem->empty()) v.falha("mensagem", "validation.required_if");
  if (!v.ok()) return responderValidacao(p.c.res, v);
  if (x->status != "em_andamento") {
    return responderErro(p.c.res, 409, "execucao_concluida", "Esta execução já foi concluída.");
  }
  x->status = *status;
  x->mensagem = naoVazio(*mensagem);
  x->concluidoEm = agoraUTC();
  responderJson(p.c.res, 200, Json{{"data", p.s.execucaoJson(*x, false)}});
}

// Registers the file before its content exists and hands back a signed PUT address. The agent then
// sends the bytes to that address and calls postConfirmar, which is what makes the entry enviado
// and downloadable.
void postUrlEnvio(Pedido& p) {
  Validacao v;
  auto rotinaId = v.textoObrigatorio(p.entrada, "rotina_id", "rotina_id");
  auto execucaoId = v.textoObrigatorio(p.entrada, "execucao_id", "execucao_id");
  auto nome = v.textoObrigatorio(p.entrada, "nome", "nome", 255);
  auto caminho = v.textoObrigatorio(p.entrada, "caminho_relativo", "caminho_relativo", 1024);
  auto tamanho = v.inteiro(p.entrada, "tamanho_bytes", "tamanho_bytes", 0, kMaxTamanho);
  const Rotina* rotina = rotinaId ? rotinaPorId(p.empresa, *rotinaId) : nullptr;
  if (rotinaId && rotina == nullptr) v.falha("rotina_id", "validation.exists");
  ExecucaoReg* x = execucaoId ? p.s.estado.execucao(p.token, *execucaoId) : nullptr;
  // The execution must also belong to the routine named in the same request. That comparison is
  // skipped when the routine itself was not found, since that failure is already recorded.
  if (execucaoId && (x == nullptr || (rotina != nullptr && x->rotinaId != rotina->id))) {
    v.falha("execucao_id", "validation.exists");
  }
  if (!v.ok()) return responderValidacao(p.c.res, v);
  // Past v.ok() both x and rotina are set, because each failed lookup above recorded a failure.
  if (x->status != "em_andamento") {
    return responderErro(p.c.res, 409, "execucao_concluida", "Esta execução já foi concluída.");
  }
  if (p.s.bytesUsados(p.token) + *tamanho > p.empresa.dados.cotaBytes) {
    // Uses the 422 status and names tamanho_bytes, but is written out here with the code
    // cota_excedida, so a client can tell a full quota from a malformed size.
    return responderJson(p.c.res, 422,
                         Json{{"message", "Espaço de armazenamento insuficiente para este arquivo."},
                              {"errors", Json{{"tamanho_bytes", Json::array({"cota_excedida"})}}}});
  }

  // The routine's name, key and type are copied into the entry, so listings still show them after
  // putConfiguracao renames or drops the routine.
  ArquivoReg a;
  a.id = p.s.estado.novoId("arq-");
  a.token = p.token;
  a.rotinaId = rotina->id;
  a.rotinaNome = rotina->nome;
  a.chave = rotina->chave;
  a.tipo = rotina->tipo;
  a.execucaoId = x->id;
  a.nome = *nome;
  a.caminhoRelativo = *caminho;
  a.tamanhoBytes = *tamanho;
  // For company number 7, key K, file id F and name "back up.zip" the object key is
  // empresas/7/K/F/back_up.zip. The file id keeps two uploads of the same name apart, even when
  // segmentoSeguro maps different names to the same text.
  a.chaveR2 = "empresas/" + std::to_string(p.empresa.idNumero) + "/" +
              segmentoSeguro(rotina->chave.empty() ? rotina->id : rotina->chave) + "/" + a.id + "/" +
              segmentoSeguro(*nome);
  // Kept in the entry and also returned as cabecalhos for the upload. The suffix test is
  // case-sensitive, so "A.ZIP" is given application/octet-stream.
  a.cabecalhos = {{"Content-Type", nome->ends_with(".zip") ? "application/zip" : "application/octet-stream"},
                  {"X-Amz-Meta-Arquivo-Id", a.id}};
  // An execution remembers one file: asking for another upload address under the same execution
  // replaces this id, while the earlier entry stays in the catalogue.
  x->arquivoId = a.id;

  std::string expiraEm;
  const std::string url = p.s.urlAssinada("PUT", a.chaveR2, &expiraEm);
  Json cabecalhos = Json::object();
  for (const auto& [k, val] : a.cabecalhos) cabecalhos[k] = val;
  Json data{{"arquivo_id", a.id}, {"chave_r2", a.chaveR2}, {"url_envio", url},
            {"metodo", "PUT"},    {"expira_em", expiraEm}, {"cabecalhos", cabecalhos}};
  // The move comes last because the key, id and headers of a are read up to this point.
  p.s.estado.arquivos.push_back(std::move(a));
  responderJson(p.c.res, 201, Json{{"data", data}});
}

// The catalogue entry named by "arquivo_id", or a validation failure recorded in v.
ArquivoReg* arquivoDoCorpo(Pedido& p, Validacao& v) {
  auto id = v.textoObrigatorio(p.entrada, "arquivo_id", "arquivo_id");
  if (!id) return nullptr;
  ArquivoReg* a = p.s.estado.arquivo(p.token, *id);
  if (a == nullptr) v.falha("arquivo_id", "validation.exists");
  return a;
}

// Confirming can be repeated: an entry already enviado is answered with 200 again and keeps its
// original enviadoEm. The confirmed size must equal the one declared to postUrlEnvio, otherwise
// nothing changes.
void postConfirmar(Pedido& p) {
  Validacao v;
  ArquivoReg* a = arquivoDoCorpo(p, v);
  auto tamanho = v.inteiro(p.entrada, "tamanho_bytes", "tamanho_bytes", 0, kMaxTamanho);
  if (a != nullptr && tamanho && *tamanho != a->tamanhoBytes) v.falha("tamanho_bytes", "validation.same");
  if (!v.ok()) return responderValidacao(p.c.res, v);
  if (a->status != "enviado") {
    // The storage is asked, as the real portal does, whether the object arrived whole.
    if (!a->objetoRecebido) {
      return responderErro(p.c.res, 409, "arquivo_nao_recebido", "O arquivo ainda não chegou ao armazenamento.");
    }
    a->status = "enviado";
    a->enviadoEm = agoraUTC();
    a->mensagemErro.reset();
  }
  responderJson(p.c.res, 200, Json{{"data", p.s.arquivoJson(*a, false)}});
}

void postFalha(Pedido& p) {
  Validacao v;
  ArquivoReg* a = arquivoDoCorpo(p, v);
  auto mensagem = v.textoOpcional(p.entrada, "mensagem", "mensagem", 5000);
  if (!v.ok()) return responderValidacao(p.c.res, v);
  // From here the entry no longer counts in bytesUsados and getDownload refuses it. A later
  // postConfirmar can still make it enviado if the object was received, and that clears the
  // message.
  a->status = "falhou";
  a->mensagemErro = naoVazio(*mensagem);
  responderJson(p.c.res, 200, Json{{"data", p.s.arquivoJson(*a, false)}});
}

void postHeartbeat(Pedido& p) {
  Validacao v;
  auto hostname = v.textoPresente(p.entrada, "hostname", "hostname");
  auto versao = v.textoObrigatorio(p.entrada, "versao_agente", "versao_agente", 50);
  if (!v.ok()) return responderValidacao(p.c.res, v);
  // Read once, so the company's vistoEm, the stored heartbeat and the answer carry the same time.
  const std::string agora = agoraUTC();
  p.empresa.vistoEm = agora;
  p.empresa.hostname = naoVazio(*hostname);
  p.empresa.versaoAgente = *versao;
  // One record is added per call. It keeps the hostname exactly as sent, even when empty, whereas
  // the company's own field turns empty into unset.
  p.s.estado.heartbeats.push_back(Json{
      {"empresa_id", p.empresa.dados.id}, {"hostname", *hostname}, {"versao_agente", *versao}, {"recebido_em", agora}});
  responderJson(p.c.res, 200, Json{{"data", Json{{"visto_em", agora}}}});
}

// Built on first use and never changed, so Server::portal may hold a pointer to a row. The two
// rows ending in false must work before acceptance: if aceitar required it, the installation could
// not be accepted through this API.
const std::vector<Rota>& rotas() {
  static const std::vector<Rota> tabela = {
      {"GET", {"empresa"}, getEmpresa, false},
      {"POST", {"aceitar"}, postAceitar, false},
      {"GET", {"configuracao"}, getConfiguracao},
      {"PUT", {"configuracao"}, putConfiguracao},
      {"GET", {"arquivos"}, getArquivos},
      {"GET", {"arquivos", "{}", "download"}, getDownload},
      {"POST", {"arquivos", "url-envio"}, postUrlEnvio},
      {"POST", {"arquivos", "confirmar"}, postConfirmar},
      {"POST", {"arquivos", "falha"}, postFalha},
      {"POST", {"execucoes"}, postExecucoes},
      {"POST", {"execucoes", "{}", "concluir"}, postConcluir},
      {"POST", {"heartbeat"}, postHeartbeat},
  };
  return tabela;
}

// *param is written as soon as "{}" is met, before the later segments are compared, so it means
// something only when the result is true. An empty segment does not count as a parameter.
bool casa(const Rota& r, const std::vector<std::string>& segs, std::string* param) {
  if (r.forma.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (r.forma[i] == "{}") {
      if (segs[i].empty()) return false;
      *param = segs[i];
    } else if (r.forma[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// The bearer token of the request, or nothing when the header is absent or not a bearer.
std::optional<std::string> bearer(const httplib::Request& req) {
  const std::string v = req.get_header_value("Authorization");
  // "Bearer " alone is seven characters, so this also rejects a header with no token after the
  // space. The scheme is compared without regard to case; the token itself is returned untouched.
  if (v.size() <= 7) return std::nullopt;
  std::string esquema = v.substr(0, 7);
  std::ranges::transform(esquema, esquema.begin(), [](unsigned char c) { return std::tolower(c); });
  if (esquema != "bearer ") return std::nullopt;
  return v.substr(7);
}

bool corpoJson(const httplib::Request& req) {
  std::string tipo = req.get_header_value("Content-Type");
  // Drops parameters such as the charset: "Application/JSON; charset=utf-8" is accepted. With no
  // semicolon, find gives npos and substr keeps the whole value.
  tipo = tipo.substr(0, tipo.find(';'));
  std::ranges::transform(tipo, tipo.begin(), [](unsigned char c) { return std::tolower(c); });
  return aparar(tipo) == "application/json";
}

}  // namespace

// Handles one portal request: finds the route, reads the token and body, takes the lock, checks
// the installation and calls the handler. The order decides which error wins: an unknown path
// gives 404 even without a token, and broken JSON gives 400 before the token is looked up.
void Server::portal(Chamada& c) {
  std::vector<std::string> segs = segmentos(c.path);
  // The path must lie under kPortalPrefix: with fewer segments than the prefix, this erase would
  // run past the end of the vector.
  segs.erase(segs.begin(), segs.begin() + static_cast<std::ptrdiff_t>(segmentos(kPortalPrefix).size()));

  const Rota* rota = nullptr;
  bool outroMetodo = false;
  std::string param;
  for (const auto& r : rotas()) {
    if (!casa(r, segs, &param)) continue;
    if (r.method == c.req.method) {
      rota = &r;
      break;
    }
    // Remembers that the path exists under another method, so DELETE on empresa is answered with
    // 405 and an unknown path with 404.
    outroMetodo = true;
  }
  if (rota == nullptr) {
    if (outroMetodo) return responderErro(c.res, 405, "metodo_nao_permitido", "Método não permitido.");
    return responderErro(c.res, 404, "nao_encontrado", "Rota não encontrada.");
  }

  const auto token = bearer(c.req);
  if (!token) return responderErro(c.res, 401, "nao_autenticado", "Token de acesso não informado.");

  // A body is read as JSON only when it says so; otherwise its members are simply absent.
  Json entrada = Json::object();
  if (!c.body.empty() && corpoJson(c.req)) {
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    // Valid JSON that is not an object, such as an array, is refused as well, since the handlers
    // look up members by name.
    entrada = Json::parse(c.body, nullptr, false);
    if (entrada.is_discarded() || !entrada.is_object()) {
      return responderErro(c.res, 400, "json_invalido", "O corpo da requisição não é um JSON válido.");
    }
  }

  // Taken after parsing, so a large body does not hold up other requests, and kept until the
  // handler returns. The handlers take no lock themselves and rely on this one for their pointers
  // into estado.
  std::lock_guard lock(mu);
  EmpresaEstado* empresa = estado.empresa(*token);
  if (empresa == nullptr) return responderErro(c.res, 401, "token_invalido", "Token inválido.");
  // Tested before acceptance, so a deactivated installation gets 403 on every route, including
  // empresa and aceitar.
  if (!empresa->dados.ativa) {
    return responderErro(c.res, 403, "instalacao_desativada", "Esta instalação está desativada no portal.");
  }
  if (rota->exigeAceite && !empresa->dados.aceita) {
    return responderErro(c.res, 409, "instalacao_nao_aceita", "Aceite a instalação no painel antes de continuar.");
  }
  Pedido p{*this, c, *token, *empresa, std::move(entrada), std::move(param)};
  rota->acao(p);
}

// --- records ---------------------------------------------------------------------

Json Server::empresaJson(const EmpresaEstado& e) const {
  Json tipos = Json::array();
  for (const auto& t : e.dados.tiposRotina) tipos.push_back(Json{{"tipo", t.tipo}, {"nome", t.nome}});
  return Json{{"nome", e.dados.nome},
              {"cnpj", e.dados.cnpj},
              {"cnpj_formatado", cnpjFormatado(e.dados.cnpj)},
              {"aceito", e.dados.aceita},
              {"aceito_em", opcional(e.aceitoEm)},
              {"pasta_destino", opcional(e.dados.pastaDestino)},
              {"tipos_rotina", tipos}};
}

Json Server::rotinaJson(const Rotina& r) const {
  return Json{{"id", r.id},
              {"chave", r.chave},
              {"tipo", r.tipo},
              {"nome", r.nome},
              {"horario", r.horario},
              {"quantidade_arquivos", r.quantidadeArquivos},
              {"retencao_dias", r.retencaoDias},
              {"ativo", r.ativo}};
}

// Only entries with status enviado count, so pending and failed uploads use none of the quota. The
// sum is recomputed from the catalogue on each call, which leaves no separate total to keep in
// step with status changes.
std::int64_t Server::bytesUsados(const std::string& token) const {
  std::int64_t total = 0;
  for (const auto& a : estado.arquivos) {
    if (a.token == token && a.status == "enviado") total += a.tamanhoBytes;
  }
  return total;
}

Json Server::configuracaoJson(const EmpresaEstado& e) const {
  const std::int64_t usados = bytesUsados(e.dados.token);
  const std::int64_t cota = e.dados.cotaBytes;
  Json rotinas = Json::array();
  for (const auto& r : e.rotinas) rotinas.push_back(rotinaJson(r));
  // Warns from nine tenths of the quota: for 1000 bytes the threshold is 1000 - 100 = 900.
  // Subtracting a tenth avoids multiplying a large quota, and the test for usados > 0 keeps an
  // empty installation with a zero quota from being warned.
  const bool quaseCheio = usados > 0 && usados >= cota - cota / 10;
  return Json{{"cliente", Json{{"id", e.idNumero},
                               {"nome", e.dados.nome},
                               {"cnpj", e.dados.cnpj},
                               {"cnpj_formatado", cnpjFormatado(e.dados.cnpj)}}},
              {"instalacao", Json{{"ativo", e.dados.ativa},
                                  {"aceito_em", opcional(e.aceitoEm)},
                                  {"pasta_destino", opcional(e.dados.pastaDestino)},
                                  {"hostname", opcional(e.hostname)},
                                  {"versao_agente", opcional(e.versaoAgente)},
                                  {"visto_em", opcional(e.vistoEm)},
                                  {"cota_bytes", cota},
                                  {"bytes_usados", usados}}},
              {"rotinas", rotinas},
              {"info_armazenamento",
               Json{{"bytes_usados", usados},
                    {"bytes_cota", cota},
                    {"aviso", quaseCheio ? Json("Você já usou 90% do espaço contratado.") : Json(nullptr)}}}};
}

// With interno false this is the shape the portal's routes return. With interno true it adds the
// company, the relative path and where the object is stored, none of which those routes send.
Json Server::arquivoJson(const ArquivoReg& a, bool interno) const {
  Json j{{"id", a.id},
         {"nome", a.nome},
         {"rotina", a.rotinaNome},
         {"rotina_id", a.rotinaId},
         {"chave", a.chave},
         {"tipo", a.tipo},
         {"tamanho_bytes", a.tamanhoBytes},
         {"enviado_em", opcional(a.enviadoEm)},
         {"status", a.status},
         {"mensagem_erro", opcional(a.mensagemErro)},
         {"baixavel", a.status == "enviado"}};
  if (interno) {
    // The entry stores only the token, so the company id is looked up through it; if no company
    // has that token any more, the id is sent as an empty string.
    const auto e = estado.empresas.find(a.token);
    j["empresa_id"] = e == estado.empresas.end() ? "" : e->second.dados.id;
    j["execucao_id"] = a.execucaoId;
    j["caminho_relativo"] = a.caminhoRelativo;
    j["chave_r2"] = a.chaveR2;
    j["objeto"] = (opts.storageDir / a.chaveR2).string();
    j["objeto_recebido"] = a.objetoRecebido;
  }
  return j;
}

Json Server::execucaoJson(const ExecucaoReg& x, bool interno) const {
  Json j{{"id", x.id},
         {"status", x.status},
         {"rotina_id", x.rotinaId},
         {"mensagem", opcional(x.mensagem)},
         {"iniciado_em", x.iniciadoEm},
         {"concluido_em", opcional(x.concluidoEm)}};
  if (interno) {
    const auto e = estado.empresas.find(x.token);
    j["empresa_id"] = e == estado.empresas.end() ? "" : e->second.dados.id;
    j["arquivo_id"] = opcional(x.arquivoId);
  }
  return j;
}

std::string Server::urlAssinada(std::string_view method, const std::string& chaveR2, std::string* expiraEm) const {
  const auto agora = std::chrono::system_clock::now();
  // Rounded down to whole seconds so that the number signed in the URL and the text in expiraEm
  // name the same instant.
  const auto expira = std::chrono::floor<std::chrono::seconds>(agora) + presignTTL;
  const std::int64_t unix = expira.time_since_epoch().count();
  const std::string path = std::string(kStoragePrefix) + chaveR2;
  *expiraEm = base::rfc3339UTC(expira);
  // The signature covers the method, the path and the expiry together, so an address issued for
  // PUT does not carry a signature made for GET, and a changed expira no longer matches. The base
  // URL is not part of the signed data.
  return baseURL() + path + "?expira=" + std::to_string(unix) + "&assinatura=" + assinador.assinar(method, path, unix);
}

}  // namespace velmarin::portalsim::detail
