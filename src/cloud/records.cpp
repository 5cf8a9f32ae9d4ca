// JSON reading and writing of the portal's records. Each record lists its
// members once (visit); the reader and the writer are built on that list.

#include <concepts>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "cloud/records.h"

namespace velmarin::cloud {

namespace {

// R is deduced as T or const T, so a single member list serves both the reader, which needs
// mutable members, and the writer, which gets a const record. The constraint also tells the
// overloads apart: without it every visit would have the same signature and they would clash.
#define VELMARIN_FIELDS_OF(T) \
  template <class R, class F> \
  requires std::same_as<std::remove_const_t<R>, T>
// clang-format off
VELMARIN_FIELDS_OF(TipoRotina) void visit(R& r, F&& f) { f("tipo", r.tipo); f("nome", r.nome); }
// To add a member to a record, add one f call to its list; reading and writing both follow. The
// string is the exact JSON key, so renaming the C++ member alone does not change what is exchanged
// with the portal.
VELMARIN_FIELDS_OF(Empresa) void visit(R& r, F&& f) {
  f("nome", r.nome); f("cnpj", r.cnpj); f("cnpj_formatado", r.cnpj_formatado); f("aceito", r.aceito);
  f("aceito_em", r.aceito_em); f("pasta_destino", r.pasta_destino); f("tipos_rotina", r.tipos_rotina);
}
VELMARIN_FIELDS_OF(ClienteResumo) void visit(R& r, F&& f) {
  f("id", r.id); f("nome", r.nome); f("cnpj", r.cnpj); f("cnpj_formatado", r.cnpj_formatado);
}
VELMARIN_FIELDS_OF(Instalacao) void visit(R& r, F&& f) {
  f("ativo", r.ativo); f("aceito_em", r.aceito_em); f("pasta_destino", r.pasta_destino); f("hostname", r.hostname);
  f("versao_agente", r.versao_agente); f("visto_em", r.visto_em); f("cota_bytes", r.cota_bytes);
  f("bytes_usados", r.bytes_usados);
}
VELMARIN_FIELDS_OF(RotinaRemota) void visit(R& r, F&& f) {
  f("id", r.id); f("chave", r.chave); f("tipo", r.tipo); f("nome", r.nome); f("horario", r.horario);
  f("quantidade_arquivos", r.quantidade_arquivos); f("retencao_dias", r.retencao_dias); f("ativo", r.ativo);
}
VELMARIN_FIELDS_OF(InfoArmazenamento) void visit(R& r, F&& f) {
  f("bytes_usados", r.bytes_usados); f("bytes_cota", r.bytes_cota); f("aviso", r.aviso);
}
VELMARIN_FIELDS_OF(ConfiguracaoData) void visit(R& r, F&& f) {
  f("cliente", r.cliente); f("instalacao", r.instalacao); f("rotinas", r.rotinas);
  f("info_armazenamento", r.info_armazenamento);
}
VELMARIN_FIELDS_OF(Configuracao) void visit(R& r, F&& f) { f("mensagem", r.mensagem); f("data", r.data); }
VELMARIN_FIELDS_OF(Arquivo) void visit(R& r, F&& f) {
  f("id", r.id); f("nome", r.nome); f("rotina", r.rotina); f("rotina_id", r.rotina_id); f("chave", r.chave);
  f("tipo", r.tipo); f("tamanho_bytes", r.tamanho_bytes); f("enviado_em", r.enviado_em); f("status", r.status);
  f("mensagem_erro", r.mensagem_erro); f("baixavel", r.baixavel);
}
VELMARIN_FIELDS_OF(ArquivosMeta) void visit(R& r, F&& f) {
  f("pagina_atual", r.pagina_atual); f("ultima_pagina", r.ultima_pagina); f("por_pagina", r.por_pagina);
  f("total", r.total);
}
VELMARIN_FIELDS_OF(ArquivosPage) void visit(R& r, F&& f) { f("data", r.data); f("meta", r.meta); }
VELMARIN_FIELDS_OF(Execucao) void visit(R& r, F&& f) { f("id", r.id); f("status", r.status); }
VELMARIN_FIELDS_OF(URLEnvio) void visit(R& r, F&& f) {
  f("arquivo_id", r.arquivo_id); f("chave_r2", r.chave_r2); f("url_envio", r.url_envio); f("metodo", r.metodo);
  f("expira_em", r.expira_em); f("cabecalhos", r.cabecalhos);
}
VELMARIN_FIELDS_OF(Download) void visit(R& r, F&& f) {
  f("arquivo_id", r.arquivo_id); f("nome", r.nome); f("tamanho_bytes", r.tamanho_bytes);
  f("url_download", r.url_download); f("expira_em", r.expira_em);
}
// The members of RotinaRemota without "id"; a new setting that is both sent and read back has to
// be added to both lists.
VELMARIN_FIELDS_OF(RotinaInput) void visit(R& r, F&& f) {
  f("chave", r.chave); f("tipo", r.tipo); f("nome", r.nome); f("horario", r.horario);
  f("quantidade_arquivos", r.quantidade_arquivos); f("retencao_dias", r.retencao_dias); f("ativo", r.ativo);
}
// clang-format on
#undef VELMARIN_FIELDS_OF

// Decoding failures are thrown as invalid_argument with a Portuguese text, which the
// operations turn into their error.
[[noreturn]] void wrongType(const char* key) {
  // The text names only the member, not the record around it: a numeric "horario" gives: o membro
  // "horario" não é do tipo esperado.
  throw std::invalid_argument(std::string("o membro \"") + key + "\" não é do tipo esperado");
}

// Null does not reach these overloads from readRecord, which skips it, so a member sent as null
// keeps its default instead of failing the type check.
void readValue(const char* key, const Json& v, std::string& out) {
  if (!v.is_string()) wrongType(key);
  out = v.get<std::string>();
}
// Assigned only from a string, so an empty string stays distinct from a member that was absent or
// null.
void readValue(const char* key, const Json& v, std::optional<std::string>& out) {
  if (!v.is_string()) wrongType(key);
  out = v.get<std::string>();
}
// Integers only: a fraction, an exponent or a value beyond 64 bits is no integer
// member's value, rather than a number to round or wrap.
void readValue(const char* key, const Json& v, std::int64_t& out) {
  // The parser keeps non-negative integers as unsigned, hence the second test: 9223372036854775807
  // passes, while 9223372036854775808 would wrap to a negative number and is refused. A value like
  // 7.0 is stored as floating point and fails the first test.
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()})) {
    throw std::invalid_argument(std::string("o membro \"") + key + "\" não é um número inteiro de 64 bits");
  }
  out = v.get<std::int64_t>();
}
void readValue(const char* key, const Json& v, bool& out) {
  if (!v.is_boolean()) wrongType(key);
  out = v.get<bool>();
}
void readValue(const char* key, const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) wrongType(key);
  for (const auto& [k, item] : v.items()) {
    // The entry is created before the null test, so a null value leaves its key in the map with an
    // empty string. A value of another type fails under the name of the whole map, not of the
    // inner key.
    std::string& slot = out[k];
    if (!item.is_null()) readValue(key, item, slot);
  }
}
// Elements are appended and then read in place, in the order of the array. A null element becomes
// a default record, since the record's reader accepts null. A bad element throws, which fails the
// whole answer.
template <class T>
void readValue(const char* key, const Json& v, std::vector<T>& out) {
  if (!v.is_array()) wrongType(key);
  for (const auto& item : v) from_json(item, out.emplace_back());
}
// The fallback for nested records. Overload resolution prefers the exact overloads above and the
// more specialized vector form, so a member lands here only when none of those fits its type.
template <class T>
void readValue(const char*, const Json& v, T& out) {
  from_json(v, out);
}

template <class T>
void readRecord(const Json& j, T& out) {
  // Resetting first means that absent and null members end with their defaults and that a reused
  // object keeps nothing from an earlier read.
  out = T{};
  // decode relies on this: a null answer or a null "data" yields an empty record, not an error.
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("um objeto era esperado");
  // The walk follows the record's list, not the JSON, so keys the record does not know are ignored
  // and the portal can add members without breaking the reader.
  visit(out, [&](const char* key, auto& member) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) readValue(key, *it, member);
  });
}

// The counterpart of readRecord, over the same list: every listed member is written, including
// empty ones, so the set of keys does not depend on the values.
template <class T>
void writeRecord(Json& j, const T& v) {
  j = Json::object();
  visit(v, [&](const char* key, const auto& member) {
    // An empty optional is written as an explicit null, which readRecord reads back as empty.
    // Other members use the library's own conversions or, for nested records, their to_json.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::optional<std::string>>) {
      j[key] = member ? Json(*member) : Json(nullptr);
    } else {
      j[key] = member;
    }
  });
}

}  // namespace

// These stand outside the unnamed namespace, in the records' own one, because the JSON library
// finds them by argument type, also for conversions made in other source files, such as the get<T>
// of the operations.
#define VELMARIN_CLOUD_JSON(T)                             \
  void to_json(Json& j, const T& v) { writeRecord(j, v); } \
  void from_json(const Json& j, T& v) { readRecord(j, v); }

// Each record needs both a visit list above and a line here; a line without a matching list does
// not compile.
VELMARIN_CLOUD_JSON(TipoRotina)
VELMARIN_CLOUD_JSON(Empresa)
VELMARIN_CLOUD_JSON(ClienteResumo)
VELMARIN_CLOUD_JSON(Instalacao)
VELMARIN_CLOUD_JSON(RotinaRemota)
VELMARIN_CLOUD_JSON(InfoArmazenamento)
VELMARIN_CLOUD_JSON(ConfiguracaoData)
VELMARIN_CLOUD_JSON(Configuracao)
VELMARIN_CLOUD_JSON(Arquivo)
VELMARIN_CLOUD_JSON(ArquivosMeta)
VELMARIN_CLOUD_JSON(ArquivosPage)
VELMARIN_CLOUD_JSON(Execucao)
VELMARIN_CLOUD_JSON(URLEnvio)
VELMARIN_CLOUD_JSON(Download)
VELMARIN_CLOUD_JSON(RotinaInput)

}  // namespace velmarin::cloud
