#pragma once

// The records exchanged with the client portal. Member names are the portal's
// JSON keys. A member that the portal sends as "string or null" is kept as an
// optional, so that "no value" stays apart from the empty string.
// Reading is lenient the way the portal expects: unknown members are ignored,
// absent or null members leave the zero value; a member of the wrong JSON type
// is a decoding error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmarin::cloud {

using Json = nlohmann::ordered_json;

// Declares the JSON reader and writer of a record (writers keep the member order shown here).
#define VELMARIN_CLOUD_JSON(T)       \
  void to_json(Json& j, const T& v); \
  void from_json(const Json& j, T& v)

struct TipoRotina {
  std::string tipo;
  std::string nome;
};
VELMARIN_CLOUD_JSON(TipoRotina);

struct Empresa {
  std::string nome;
  std::string cnpj;
  std::string cnpj_formatado;
  bool aceito = false;
  std::optional<std::string> aceito_em;
  std::optional<std::string> pasta_destino;
  std::vector<TipoRotina> tipos_rotina;
};
VELMARIN_CLOUD_JSON(Empresa);

struct ClienteResumo {
  std::int64_t id = 0;
  std::string nome;
  std::string cnpj;
  std::string cnpj_formatado;
};
VELMARIN_CLOUD_JSON(ClienteResumo);

struct Instalacao {
  bool ativo = false;
  std::optional<std::string> aceito_em;
  std::optional<std::string> pasta_destino;
  std::optional<std::string> hostname;
  std::optional<std::string> versao_agente;
  std::optional<std::string> visto_em;
  std::int64_t cota_bytes = 0;
  std::int64_t bytes_usados = 0;
};
VELMARIN_CLOUD_JSON(Instalacao);

struct RotinaRemota {
  std::string id;
  std::string chave;
  std::string tipo;
  std::string nome;
  std::string horario;
  std::int64_t quantidade_arquivos = 0;
  std::int64_t retencao_dias = 0;
  bool ativo = false;
};
VELMARIN_CLOUD_JSON(RotinaRemota);

struct InfoArmazenamento {
  std::int64_t bytes_usados = 0;
  std::int64_t bytes_cota = 0;
  std::optional<std::string> aviso;
};
VELMARIN_CLOUD_JSON(InfoArmazenamento);

struct ConfiguracaoData {
  ClienteResumo cliente;
  Instalacao instalacao;
  std::vector<RotinaRemota> rotinas;
  InfoArmazenamento info_armazenamento;
};
VELMARIN_CLOUD_JSON(ConfiguracaoData);

// Answer of the acceptance and of a configuration save.
struct Configuracao {
  std::string mensagem;
  ConfiguracaoData data;
};
VELMARIN_CLOUD_JSON(Configuracao);

struct Arquivo {
  std::string id;
  std::string nome;
  std::string rotina;
  std::string rotina_id;
  std::string chave;
  std::string tipo;
  std::int64_t tamanho_bytes = 0;
  std::optional<std::string> enviado_em;
  std::string status;
  std::optional<std::string> mensagem_erro;
  bool baixavel = false;
};
VELMARIN_CLOUD_JSON(Arquivo);

struct ArquivosMeta {
  std::int64_t pagina_atual = 0;
  std::int64_t ultima_pagina = 0;
  std::int64_t por_pagina = 0;
  std::int64_t total = 0;
};
VELMARIN_CLOUD_JSON(ArquivosMeta);

// One page of the file catalogue: the files and the paging block.
struct ArquivosPage {
  std::vector<Arquivo> data;
  ArquivosMeta meta;
};
VELMARIN_CLOUD_JSON(ArquivosPage);

struct Execucao {
  std::string id;
  std::string status;
};
VELMARIN_CLOUD_JSON(Execucao);

// Where and how to upload one file.
struct URLEnvio {
  std::string arquivo_id;
  std::string chave_r2;
  std::string url_envio;
  std::string metodo;
  std::string expira_em;
  std::map<std::string, std::string> cabecalhos;
};
VELMARIN_CLOUD_JSON(URLEnvio);

// Where to download one file.
struct Download {
  std::string arquivo_id;
  std::string nome;
  std::int64_t tamanho_bytes = 0;
  std::string url_download;
  std::string expira_em;
};
VELMARIN_CLOUD_JSON(Download);

// A routine as sent to the portal.
struct RotinaInput {
  std::string chave;
  std::string tipo;
  std::string nome;
  std::string horario;
  std::int64_t quantidade_arquivos = 0;
  std::int64_t retencao_dias = 0;
  bool ativo = false;
};
VELMARIN_CLOUD_JSON(RotinaInput);

#undef VELMARIN_CLOUD_JSON

}  // namespace velmarin::cloud
