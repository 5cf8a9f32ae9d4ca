#pragma once

// A local stand-in for the client portal and the object storage behind its
// presigned addresses, for tests, the demo and the panel's development. It
// answers over real HTTP on a loopback port and checks what the real peers
// check: the bearer token, the installation's state, the portal's validation
// rules, and for the storage the signed address, its expiry and the headers
// and length that the upload must carry.
//
// Portal:   <portalURL()>/empresa, /aceitar, /configuracao, /arquivos,
//           /arquivos/{id}/download, /execucoes, /execucoes/{id}/concluir,
//           /arquivos/url-envio, /arquivos/confirmar, /arquivos/falha, /heartbeat
// Storage:  /r2/<object key>?expira=<unix seconds>&assinatura=<hex HMAC-SHA256>
// Control:  /_sim/... (listed in control.cpp), for tests in other processes.
// Updates:  <updaterURL()>/{windows|linux}/x86_64/{version}: the release published for that
//           system (200), or 204 when there is none; its installer at the release's "url".
//
// Until an installation is accepted (Empresa::aceita, or POST /aceitar), every
// portal route except /empresa and /aceitar answers 409 "instalacao_nao_aceita".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmarin::portalsim {

namespace detail {
struct Server;
}

struct TipoRotina {
  std::string tipo, nome;
};

struct Empresa {           // a company known to the portal
  std::string token;       // Bearer token
  std::string id;          // numeric text; empty (or not numeric) gets the next free number
  std::string nome, cnpj;  // cnpj as 14 digits; the formatted form is derived
  bool ativa = true;       // false: 403 "instalacao_desativada"
  bool aceita = false;     // acceptance done
  std::optional<std::string> pastaDestino;
  std::int64_t cotaBytes = std::int64_t{10} << 30;
  std::vector<TipoRotina> tiposRotina = {{"banco_dados", "Banco de dados"}, {"zip_arquivos", "Arquivos compactados"}};
};

// A routine as the portal keeps it; `id` is the portal's own identifier.
struct Rotina {
  std::string id, chave, tipo, nome, horario;
  int quantidadeArquivos = 7;
  int retencaoDias = 30;
  bool ativo = true;
};

struct Recebido {                                   // one request as received, for assertions
  std::string method, path;                         // path as sent, still percent-encoded ("/execucoes/a%2Fb/concluir")
  std::string query, body;                          // query without the "?"
  std::multimap<std::string, std::string> headers;  // names lower-cased
};

class Simulator {
 public:
  struct Options {
    std::filesystem::path storageDir;
    std::string host = "127.0.0.1";
    int port = 0;
  };
  explicit Simulator(Options opts);
  ~Simulator();  // stops and joins
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  [[nodiscard]] base::Result<> start();  // binds; port() known afterwards
  void stop();
  [[nodiscard]] int port() const;
  [[nodiscard]] std::string baseURL() const;    // http://127.0.0.1:<port>
  [[nodiscard]] std::string portalURL() const;  // http://127.0.0.1:<port>/api/v1/integrations/backup

  void addEmpresa(Empresa e);
  // Companies (with optional routines) from a seed document: {"empresas": [{"token", "id", "nome",
  // "cnpj", "ativa", "aceita", "pasta_destino", "cota_bytes", "tipos_rotina", "rotinas": [...]}]}.
  [[nodiscard]] base::Result<> carregarSemente(const nlohmann::json& seed);
  // Turns an installation on or off (off: every portal call with its token answers 403).
  void setAtiva(const std::string& token, bool ativa);
  // Puts a routine straight into the portal's catalogue of the company with that token
  // (as if saved earlier); an empty id gets a fresh one. Returns the routine's portal id.
  std::string addRotina(const std::string& token, Rotina r);

  // Puts a file straight into the catalogue of the company with that token, uploaded and
  // downloadable, its stored object holding `conteudo`. The name is kept exactly as given
  // (hostile ones included); the portal announces `tamanho` as its size, the content's size
  // when absent. Returns the file's id.
  std::string addArquivo(const std::string& token, const std::string& nome, const std::string& conteudo,
                         std::optional<std::int64_t> tamanho = std::nullopt);

  // The next `times` storage downloads whose path contains `pathPart` announce the whole
  // length but drop the connection after `bytes` bytes of the body.
  void injectCorte(std::string pathPart, std::int64_t bytes, int times = 1);

  // Faults for the next `times` requests whose method matches and whose path contains `pathPart`:
  void injectStatus(std::string method, std::string pathPart, int status, std::string body, int times = 1);
  void injectDelay(std::string method, std::string pathPart, std::chrono::milliseconds delay, int times = 1);
  // Lets every request held by a delay go on at once, so a test holds one exactly as long as it needs.
  void releaseDelays();

  [[nodiscard]] std::vector<Recebido> recebidos() const;  // everything received, in order (PUT upload bodies omitted)
  void limparRecebidos();

  // Portal-side state for assertions (records as JSON, in the portal's own member names):
  [[nodiscard]] nlohmann::json execucoes() const;   // executions opened/concluded
  [[nodiscard]] nlohmann::json arquivos() const;    // catalogue entries
  [[nodiscard]] nlohmann::json heartbeats() const;  // {"empresa_id", "hostname", "versao_agente", "recebido_em"}
  [[nodiscard]] nlohmann::json rotinas(const std::string& token) const;      // the company's routines
  [[nodiscard]] std::filesystem::path objeto(const std::string& key) const;  // stored object file

  // The update portal's base address (http://127.0.0.1:<port>/api/v1/sistemas/velmarin_backup/updater).
  [[nodiscard]] std::string updaterURL() const;
  // Publishes `release` (the record as served) for "windows" or "linux", replacing the earlier
  // one; its installer's bytes are served at <updaterURL()>/instaladores/<sistema>, which a
  // release without "url" gets as its address. Returns the record as served.
  nlohmann::json publicarRelease(const std::string& sistema, nlohmann::json release, std::string instalador);

  // Presigned addresses: signed (HMAC over method, path, expiry), expiry settable for tests:
  void setPresignTTL(std::chrono::seconds ttl);

 private:
  std::unique_ptr<detail::Server> impl_;
};

}  // namespace velmarin::portalsim
