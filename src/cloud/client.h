#pragma once

// The client of the company's portal: one request routine (do_) through which
// every portal operation goes, and the translation of the portal's refusals into
// one error whose text is a sentence the panel can show as it is.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "cloud/records.h"

namespace velmarin::cloud {

// The portal's base address: env VELMARIN_PORTAL_URL when set, else the build's setting.
[[nodiscard]] std::string PortalURL();

// How many characters of a portal text reach a message: an error page or a runaway
// answer must not become a megabyte of text in the run, its log and the backup state.
inline constexpr std::size_t kMaxTextoPortal = 300;

// `texto` cut to kMaxTextoPortal characters (UTF-8, never inside a character), with
// "…" at the end when something was cut.
[[nodiscard]] std::string cortarTexto(std::string_view texto);

// The portal refused a request (status 400 or more). It travels as the payload of
// a base::Error whose text is text(): find it with base::as<cloud::Error>(err).
struct Error {
  int StatusCode = 0;
  std::string Codigo;
  std::string Mensagem;
  std::map<std::string, std::vector<std::string>> Fields;

  // Mensagem, else Codigo, else "API respondeu HTTP <status>".
  [[nodiscard]] std::string text() const;
  // This refusal as an error value carrying itself as payload.
  [[nodiscard]] base::Error toError() const;
};

// The refusal made from an error answer's status and body, its message translated.
[[nodiscard]] Error parseError(int status, std::string_view body);
// The message to show for a refusal with validation failures in `fields`.
[[nodiscard]] std::string traduzirValidacao(const std::string& mensagem,
                                            const std::map<std::string, std::vector<std::string>>& fields);
// One sentence for a failed validation rule of a field, or "" for a rule it does not know.
[[nodiscard]] std::string fraseValidacao(std::string_view key, std::string_view rule);
// The label shown for a field key (the part after its last ".").
[[nodiscard]] std::string rotuloCampo(std::string_view key);

// "resposta inválida do portal: <motivo>": an answer that is not what its operation expects.
[[nodiscard]] base::Error respostaInvalida(std::string_view motivo);

// A path segment escaped so that it stays one segment ("/" becomes %2F).
[[nodiscard]] std::string escapeSegment(std::string_view segment);

class Client;

// A client for `baseURL` (every trailing "/" removed) with a 30-second limit per
// request, reporting `versaoAgente` ("1.0.<build>") as this agent's version. The usual
// base is PortalURL().
[[nodiscard]] Client New(std::string_view baseURL, std::string versaoAgente);

// Holds no token and no state between calls; safe to share between threads.
class Client {
 public:
  [[nodiscard]] const std::string& BaseURL() const { return baseURL_; }
  [[nodiscard]] const std::string& VersaoAgente() const { return versaoAgente_; }

  // One portal request. `path` begins with "/" and may carry a query; an empty
  // token sends no Authorization. With `request`, its JSON is the body. With
  // `result`, a non-empty answer is parsed into it (left untouched otherwise).
  [[nodiscard]] base::Result<> do_(const base::Context& ctx, std::string_view method, std::string_view path,
                                   std::string_view token, const Json* request, Json* result) const;

  // The portal operations. Each takes the caller's context and the company token.
  [[nodiscard]] base::Result<::velmarin::cloud::Empresa> Empresa(const base::Context& ctx,
                                                                 std::string_view token) const;
  // Sends the host name and VersaoAgente().
  [[nodiscard]] base::Result<::velmarin::cloud::Configuracao> Aceitar(const base::Context& ctx, std::string_view token,
                                                                      std::string_view hostname) const;
  [[nodiscard]] base::Result<ConfiguracaoData> Configuracao(const base::Context& ctx, std::string_view token) const;
  [[nodiscard]] base::Result<::velmarin::cloud::Configuracao> SalvarConfiguracao(
      const base::Context& ctx, std::string_view token, std::string_view pastaDestino,
      const std::vector<RotinaInput>& rotinas) const;
  // Page and per-page go into the query only when greater than 0.
  [[nodiscard]] base::Result<ArquivosPage> Arquivos(const base::Context& ctx, std::string_view token, int page,
                                                    int perPage) const;
  [[nodiscard]] base::Result<::velmarin::cloud::Download> Download(const base::Context& ctx, std::string_view token,
                                                                   std::string_view arquivoID) const;
  // The answer must carry the execution's id, which the conclusion's path needs.
  [[nodiscard]] base::Result<Execucao> AbrirExecucao(const base::Context& ctx, std::string_view token,
                                                     std::string_view rotinaID) const;
  // The answer must carry the file's id and the upload address.
  [[nodiscard]] base::Result<::velmarin::cloud::URLEnvio> URLEnvio(const base::Context& ctx, std::string_view token,
                                                                   std::string_view rotinaID,
                                                                   std::string_view execucaoID, std::string_view nome,
                                                                   std::int64_t tamanhoBytes) const;
  [[nodiscard]] base::Result<> ConfirmarArquivo(const base::Context& ctx, std::string_view token,
                                                std::string_view arquivoID, std::int64_t tamanhoBytes) const;
  [[nodiscard]] base::Result<> FalhaArquivo(const base::Context& ctx, std::string_view token,
                                            std::string_view arquivoID, std::string_view mensagem) const;
  // `status` is "ok" or "falhou".
  [[nodiscard]] base::Result<> ConcluirExecucao(const base::Context& ctx, std::string_view token,
                                                std::string_view execucaoID, std::string_view status,
                                                std::string_view mensagem) const;
  // Sends the host name and VersaoAgente().
  [[nodiscard]] base::Result<> Heartbeat(const base::Context& ctx, std::string_view token,
                                         std::string_view hostname) const;

 private:
  friend Client New(std::string_view baseURL, std::string versaoAgente);
  Client(std::string baseURL, std::string versaoAgente, base::HttpClient http)
      : baseURL_(std::move(baseURL)), versaoAgente_(std::move(versaoAgente)), http_(std::move(http)) {}

  std::string baseURL_;
  std::string versaoAgente_;
  base::HttpClient http_;
};

}  // namespace velmarin::cloud
