/*
 * Turns the configuration step's posted JSON into a stored routine list and an answer for the
 * page. Session::handleConfig drives it: lerConfig parses the body, preparar cleans and checks the
 * list, gravarLocais writes it to the local store, and the portal then receives the catalogue. A
 * routine's detail travels as JSON text in rotinaEntrada::config; normalizarDetalhe decodes it,
 * reduces it and writes it back as text. A broken rule or a failed list or portal save ends the
 * request with the message and the rows to show, while a failed folder write is just logged.
 */
#include "panel/rotinas.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "base/text.h"
#include "http/json.h"
#include "panel/entrada.h"
#include "secret/vault.h"

namespace velmarin::panel {
namespace {

constexpr const char* kConfigInvalida = "Configuração inválida.";
constexpr const char* kBancoDados = "banco_dados";
constexpr const char* kZipArquivos = "zip_arquivos";
constexpr const char* kFirebird = "firebird";
constexpr const char* kPostgres = "postgres";
constexpr const char* kPasta = "pasta";
constexpr const char* kArquivo = "arquivo";
constexpr std::size_t kTamanhoHorario = 5;
// preparar's error messages spell out 365 and 3650 as text, so a change to kMaxQuantidade or
// kMaxRetencao has to be made there too.
constexpr std::int64_t kMaxQuantidade = 365;
constexpr std::int64_t kMaxRetencao = 3650;
constexpr std::int64_t kMaxPorta = 65535;

// Returns an owned copy, so a field can be assigned its own trimmed text, as preparar does with
// r.chave.
std::string aparar(std::string_view s) { return std::string(base::trim(s)); }

// The cast matters: std::isxdigit has undefined behaviour for a negative char, which a UTF-8 byte
// can be where char is signed.
bool hexa(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool digito(char c) { return c >= '0' && c <= '9'; }

// The hyphenated UUID form, 8-4-4-4-12 hexadecimal digits in any letter case.
bool chaveValida(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight digits put the first hyphen at index 8; three groups of four then put the others at
    // 13, 18 and 23, which leaves indexes 24 to 35 for the last twelve digits.
    const bool hifen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hifen ? s[i] != '-' : !hexa(s[i])) return false;
  }
  return true;
}

// HH:MM from 00:00 to 23:59, two digits each.
bool horarioValido(std::string_view s) {
  // The size test comes first so that the indexes after it stay in range.
  if (s.size() != 5 || s[2] != ':' || !digito(s[0]) || !digito(s[1]) || !digito(s[3]) || !digito(s[4])) return false;
  const int hora = (s[0] - '0') * 10 + (s[1] - '0');
  // With both minute characters known to be digits, a tens digit of at most 5 caps the minutes at
  // 59. "23:59" gives hora 23 and passes; "24:00" gives 24 and "12:60" has a 6, so both fail.
  return hora <= 23 && s[3] <= '5';
}

bool entre(std::int64_t v, std::int64_t min, std::int64_t max) { return v >= min && v <= max; }

base::Error erro(std::string texto) { return base::Error(std::move(texto)); }

// The detail decoded as the run's record: members it does not have are ignored, a
// member of another JSON type fails.
std::optional<detalhe> lerDetalhe(const std::string& texto) {
  // An absent config arrives as "" and a JSON null as "null". Both read as an empty object, so the
  // record keeps its defaults and validarDetalhe is left to ask for what an active routine lacks.
  const std::optional<Json> obj = lerObjeto(texto.empty() || texto == "null" ? "{}" : texto);
  if (!obj) return std::nullopt;
  detalhe d;
  if (!lerTexto(*obj, "servidor", d.servidor) || !lerInteiro(*obj, "porta", d.porta) ||
      !lerTexto(*obj, "caminho_banco", d.caminho_banco) || !lerTexto(*obj, "banco", d.banco) ||
      !lerTexto(*obj, "usuario", d.usuario) || !lerTexto(*obj, "gbak", d.gbak) ||
      !lerTexto(*obj, "pg_dump", d.pg_dump)) {
    return std::nullopt;
  }
  if (const auto it = obj->find("itens"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& item : *it) {
      itemZip z;
      // A null entry is kept as a blank itemZip, which dedupeItens later drops for its empty path.
      if (!item.is_null() &&
          (!item.is_object() || !lerTexto(item, "tipo", z.tipo) || !lerTexto(item, "caminho", z.caminho))) {
        return std::nullopt;
      }
      d.itens.push_back(std::move(z));
    }
  }
  return d;
}

std::optional<rotinaEntrada> lerRotina(const Json& item) {
  // A null entry becomes a blank routine instead of failing the body; preparar then refuses it by
  // position, because its key is empty.
  if (item.is_null()) return rotinaEntrada{};
  if (!item.is_object()) return std::nullopt;
  rotinaEntrada r;
  if (!lerTexto(item, "chave", r.chave) || !lerTexto(item, "tipo", r.tipo) || !lerTexto(item, "nome", r.nome) ||
      !lerTexto(item, "horario", r.horario) || !lerInteiro(item, "quantidade_arquivos", r.quantidade_arquivos) ||
      !lerInteiro(item, "retencao_dias", r.retencao_dias) || !lerBooleano(item, "ativo", r.ativo) ||
      !lerTexto(item, "motor", r.motor) || !lerTexto(item, "senha", r.senha)) {
    return std::nullopt;
  }
  // The value is kept as text whatever its JSON type; lerDetalhe judges it later, so a wrong type
  // is reported against the routine's name.
  if (const auto it = item.find("config"); it != item.end()) r.config = it->dump();
  return r;
}

}  // namespace

std::optional<entradaConfig> lerConfig(std::string_view body) {
  const std::optional<Json> obj = lerObjeto(body);
  if (!obj) return std::nullopt;
  entradaConfig e;
  if (!lerTexto(*obj, "pasta_destino", e.pasta_destino)) return std::nullopt;
  // A missing or null list counts as an empty one, which preparar accepts.
  if (const auto it = obj->find("rotinas"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& item : *it) {
      std::optional<rotinaEntrada> r = lerRotina(item);
      // One malformed routine rejects the whole body, so a partial list is not passed on.
      if (!r) return std::nullopt;
      e.rotinas.push_back(std::move(*r));
    }
  }
  return e;
}

std::string escreverDetalhe(const detalhe& d) {
  Json j = Json::object();
  j["servidor"] = d.servidor;
  j["porta"] = d.porta;
  if (!d.caminho_banco.empty()) j["caminho_banco"] = d.caminho_banco;
  if (!d.banco.empty()) j["banco"] = d.banco;
  j["usuario"] = d.usuario;
  if (!d.gbak.empty()) j["gbak"] = d.gbak;
  if (!d.pg_dump.empty()) j["pg_dump"] = d.pg_dump;
  if (!d.itens.empty()) {
    Json itens = Json::array();
    for (const itemZip& z : d.itens) itens.push_back(Json{{"tipo", z.tipo}, {"caminho", z.caminho}});
    j["itens"] = std::move(itens);
  }
  // The replace handler writes U+FFFD for invalid UTF-8, where the library's default would throw
  // from dump.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<itemZip> dedupeItens(const std::vector<itemZip>& itens) {
  std::vector<itemZip> out;
  std::set<std::string> vistos;
  for (const itemZip& z : itens) {
    std::string caminho = aparar(z.caminho);
    if (caminho.empty()) continue;
    // A type other than "pasta" counts as "arquivo", blank and unknown ones included.
    std::string tipo = z.tipo == kPasta ? kPasta : kArquivo;
    // The type is part of the key, so the same path may appear once as a folder and once as a
    // file. Folders "C:\Dados" and "c:\dados " share the key "pasta|c:\dados"; the first one
    // stays, in its own letter case.
    if (!vistos.insert(tipo + "|" + base::lowerASCII(caminho)).second) continue;
    out.push_back(itemZip{.tipo = std::move(tipo), .caminho = std::move(caminho)});
  }
  return out;
}

// Fills a fresh detalhe with the fields the routine uses, so leftovers disappear: a Firebird
// routine posted with banco loses it. r.motor must already be trimmed and in lower case, as
// preparar leaves it; "Postgres" would match neither engine.
base::Result<detalheNormalizado> normalizarDetalhe(const rotinaEntrada& r) {
  std::optional<detalhe> lido = lerDetalhe(r.config);
  if (!lido) return base::fail("configuração inválida");
  const detalhe& d = *lido;
  detalhe n;
  if (r.tipo == kZipArquivos) {
    n.itens = dedupeItens(d.itens);
  } else if (r.motor == kFirebird || r.motor == kPostgres) {
    n.servidor = aparar(d.servidor);
    n.porta = d.porta;
    n.usuario = aparar(d.usuario);
    if (r.motor == kFirebird) {
      n.caminho_banco = aparar(d.caminho_banco);
      n.gbak = aparar(d.gbak);
    } else {
      n.banco = aparar(d.banco);
      n.pg_dump = aparar(d.pg_dump);
    }
  }
  // Braced initialisers run left to right, so the text is written from n before n is moved away.
  return detalheNormalizado{.texto = escreverDetalhe(n), .valor = std::move(n)};
}

// Expects the normalised detail, since the emptiness tests here do not trim. The first broken rule
// is the one reported; gbak and pg_dump may stay empty.
std::optional<base::Error> validarDetalhe(const rotinaEntrada& r, const detalhe& d) {
  const std::string& nome = r.nome;
  if (r.tipo == kZipArquivos) {
    if (d.itens.empty()) return erro(nome + ": escolha ao menos um arquivo ou uma pasta para compactar");
    return std::nullopt;
  }
  if (r.motor == kFirebird) {
    if (d.caminho_banco.empty()) return erro(nome + ": informe o caminho do banco Firebird");
  } else if (r.motor == kPostgres) {
    if (d.banco.empty()) return erro(nome + ": informe o nome do banco Postgres");
  } else {
    return erro(nome + ": escolha Firebird ou Postgres");
  }
  if (d.servidor.empty()) return erro(nome + ": informe o servidor");
  // A detail posted without a port still has the default 0 and fails here.
  if (!entre(d.porta, 1, kMaxPorta)) return erro(nome + ": porta inválida");
  if (d.usuario.empty()) return erro(nome + ": informe o usuário");
  return std::nullopt;
}

// Takes the list by value and edits that copy, so on failure the caller still has the routines as
// posted, and handleConfig shows those back with the error.
base::Result<preparadas> preparar(std::vector<rotinaEntrada> rotinas) {
  preparadas out;
  std::set<std::string> chaves;
  for (std::size_t i = 0; i < rotinas.size(); ++i) {
    rotinaEntrada& r = rotinas[i];
    // Messages count from one and use the position while the name may still be empty.
    const std::string posicao = std::to_string(i + 1);
    r.chave = aparar(r.chave);
    r.nome = aparar(r.nome);
    r.horario = aparar(r.horario);
    // Seconds are cut off: "08:30:00" becomes "08:30". "8:30:00" becomes "8:30:", which
    // horarioValido refuses.
    if (r.horario.size() > kTamanhoHorario) r.horario.resize(kTamanhoHorario);
    r.motor = base::lowerASCII(base::trim(r.motor));

    if (!chaveValida(r.chave)) return base::fail("rotina " + posicao + ": a chave é inválida");
    // Keys are compared in lower case, so one UUID in two letter cases is a duplicate; r.chave
    // itself keeps the posted case.
    if (!chaves.insert(base::lowerASCII(r.chave)).second) return base::fail("há duas rotinas com a mesma chave");
    if (r.tipo != kBancoDados && r.tipo != kZipArquivos) {
      return base::fail((r.nome.empty() ? "rotina " + posicao : r.nome) + ": tipo de rotina inválido");
    }
    if (r.nome.empty()) return base::fail("informe o nome da rotina " + posicao);
    if (!horarioValido(r.horario)) return base::fail(r.nome + ": horário inválido");
    if (!entre(r.quantidade_arquivos, 1, kMaxQuantidade)) {
      return base::fail(r.nome + ": a quantidade de arquivos deve ficar entre 1 e 365");
    }
    if (!entre(r.retencao_dias, 1, kMaxRetencao))
      return base::fail(r.nome + ": a retenção deve ficar entre 1 e 3650 dias");
    // Runs for inactive routines too, so a detail with a wrong JSON type is refused even when the
    // routine is off.
    base::Result<detalheNormalizado> d = normalizarDetalhe(r);
    if (!d) return base::fail(r.nome + ": " + d.error().text());
    // An inactive routine may be saved with an incomplete detail.
    if (r.ativo) {
      if (std::optional<base::Error> e = validarDetalhe(r, d->valor)) return base::fail(std::move(*e));
    }
    // From here config holds the normalised text, which gravarLocais stores and paraTela shows.
    r.config = std::move(d->texto);
    if (r.tipo != kBancoDados) {
      r.motor.clear();
      r.senha.clear();
    }
    out.inputs.push_back(cloud::RotinaInput{.chave = r.chave,
                                            .tipo = r.tipo,
                                            .nome = r.nome,
                                            .horario = r.horario,
                                            .quantidade_arquivos = r.quantidade_arquivos,
                                            .retencao_dias = r.retencao_dias,
                                            .ativo = r.ativo});
  }
  // Moved after the loop, because r refers into this vector during it.
  out.rotinas = std::move(rotinas);
  return out;
}

// Builds the full list before the single SaveConfig call, so a password that cannot be protected
// returns its error before the store is touched.
base::Result<> gravarLocais(store::DB* db, const std::vector<rotinaEntrada>& rotinas) {
  if (db == nullptr) return {};
  std::vector<store::ConfigLocal> locais;
  for (const rotinaEntrada& r : rotinas) {
    secret::Bytes senha;
    if (!r.senha.empty()) {
      VB_TRY_ASSIGN(senha,
                    secret::Protect(std::span(reinterpret_cast<const std::uint8_t*>(r.senha.data()), r.senha.size())));
    }
    locais.push_back(store::ConfigLocal{.Chave = r.chave,
                                        .Tipo = r.tipo,
                                        .Nome = r.nome,
                                        .Horario = r.horario,
                                        .QuantidadeArquivos = r.quantidade_arquivos,
                                        .RetencaoDias = r.retencao_dias,
                                        .Ativo = r.ativo,
                                        .Motor = r.motor,
                                        .ConfigJSON = r.config,
                                        .Senha = std::move(senha)});
  }
  return db->SaveConfig(locais);
}

// A failed read gives the same empty set as having no store: the save goes on, and the page is
// told of no stored passwords.
std::set<std::string> senhasAtuais(store::DB* db) {
  std::set<std::string> out;
  if (db == nullptr) return out;
  base::Result<std::vector<store::ConfigLocal>> lista = db->ListConfig();
  if (!lista) return out;
  for (const store::ConfigLocal& r : *lista) {
    if (!r.Senha.empty()) out.insert(base::lowerASCII(r.Chave));
  }
  return out;
}

// comSenha holds lower-case keys, so the lookup folds the key as well. A password typed in this
// request counts as set even if the save failed before storing it.
std::vector<rotinaTela> paraTela(const std::vector<rotinaEntrada>& rotinas, const std::set<std::string>& comSenha) {
  std::vector<rotinaTela> out;
  for (const rotinaEntrada& r : rotinas) {
    out.push_back(rotinaTela{.chave = r.chave,
                             .tipo = r.tipo,
                             .nome = r.nome,
                             .horario = r.horario,
                             .quantidade_arquivos = r.quantidade_arquivos,
                             .retencao_dias = r.retencao_dias,
                             .ativo = r.ativo,
                             .motor = r.motor,
                             .config = detalheTela(r.config),
                             .senha_definida = !r.senha.empty() || comSenha.contains(base::lowerASCII(r.chave))});
  }
  return out;
}

// A body of the wrong shape gets a 400; failures after that are answered with 200 and the message
// in erro, so the page can keep its form filled.
void Session::handleConfig(const http::Request& req, http::Response& res) {
  std::optional<entradaConfig> entrada = lerConfig(req.body);
  if (!entrada) {
    http::WriteJSON(res, 400, Json(tela{.tela = kTelaConfig, .erro = kConfigInvalida}));
    return;
  }
  const auto falha = [&res](const base::Error& e, std::vector<rotinaTela> locais) {
    http::WriteJSON(res, 200, Json(tela{.tela = kTelaConfig, .erro = e.text(), .locais = std::move(locais)}));
  };
  base::Result<preparadas> prontas = preparar(entrada->rotinas);
  if (!prontas) return falha(prontas.error(), paraTela(entrada->rotinas, senhasAtuais(db_.get())));
  // Read before the list is written, so it reflects the passwords stored before this save;
  // paraTela adds the ones typed now.
  const std::set<std::string> comSenha = senhasAtuais(db_.get());
  if (base::Result<> gravado = gravarLocais(db_.get(), prontas->rotinas); !gravado) {
    return falha(gravado.error(), paraTela(prontas->rotinas, comSenha));
  }
  if (db_ != nullptr) {
    if (base::Result<> r = db_->SetPasta(base::trim(entrada->pasta_destino)); !r) {
      log_("painel: gravar pasta local: " + r.error().text());
    }
  }
  // The local store already holds the new list here, so a portal failure is reported to the page
  // but does not undo the local save.
  base::Result<cloud::Configuracao> salvo =
      cloud_.SalvarConfiguracao(ctx_, token(), entrada->pasta_destino, prontas->inputs);
  if (!salvo) return falha(salvo.error(), paraTela(prontas->rotinas, comSenha));
  remember(salvo->data);
  http::WriteJSON(res, 200, Json(snapshot(ctx_)));
}

}  // namespace velmarin::panel
