// The portal's operations: each one builds its path and body and reads its
// answer through do_.

#include <stdexcept>

#include "cloud/client.h"

namespace velmarin::cloud {

namespace {

// The answer as the record T; a member of the wrong type is a decoding error.
template <class T>
base::Result<T> decode(const Json& answer) {
  try {
    // The conversion goes through the record's from_json, so failures arrive as exceptions and are
    // turned into error values here. The invalid_argument handler must stay first: it derives from
    // std::exception, and the general handler would replace its specific text.
    return answer.get<T>();
  } catch (const std::invalid_argument& e) {  // the records' own Portuguese texts
    return base::fail(respostaInvalida(e.what()));
  } catch (const std::exception&) {  // the JSON library's, in English
    return base::fail(respostaInvalida("formato inesperado"));
  }
}

// An id that goes into a path as one segment. An empty one would name another
// route ("/execucoes//concluir"), so it is refused before anything is sent.
base::Result<std::string> segmento(std::string_view id, std::string_view oQue) {
  // `oQue` starts the message, as in "id do arquivo vazio". Any other id comes back escaped, ready
  // to be joined into a path.
  if (id.empty()) return base::fail(std::string(oQue) + " vazio");
  return escapeSegment(id);
}

// Answers wrapped as {"data": record}; an absent or null "data" is an empty record.
template <class T>
base::Result<T> decodeData(const Json& answer) {
  // A null answer is what the caller's fresh Json still holds when do_ met an empty body, so an
  // empty success reads as an empty record.
  if (!answer.is_object()) return decode<T>(answer);  // null decodes empty, any other shape fails
  auto it = answer.find("data");
  return it == answer.end() ? T{} : decode<T>(*it);
}

}  // namespace

base::Result<Empresa> Client::Empresa(const base::Context& ctx, std::string_view token) const {
  Json answer;
  // The reading operations share this pattern: `answer` starts null, do_ fills it, and VB_TRY
  // returns early with the failure, so decoding runs only after a successful request.
  VB_TRY(do_(ctx, "GET", "/empresa", token, nullptr, &answer));
  // Inside the class, the bare name Empresa finds this method, so the record needs its full name.
  // The same holds for the other operations named like their record.
  return decodeData<::velmarin::cloud::Empresa>(answer);
}

base::Result<Configuracao> Client::Aceitar(const base::Context& ctx, std::string_view token,
                                           std::string_view hostname) const {
  Json body{{"hostname", hostname}, {"versao_agente", versaoAgente_}};
  Json answer;
  VB_TRY(do_(ctx, "POST", "/aceitar", token, &body, &answer));
  // This record has "mensagem" and "data" as its own members, so the answer is decoded whole;
  // unwrapping "data" first would lose the message.
  return decode<::velmarin::cloud::Configuracao>(answer);
}

base::Result<ConfiguracaoData> Client::Configuracao(const base::Context& ctx, std::string_view token) const {
  Json answer;
  VB_TRY(do_(ctx, "GET", "/configuracao", token, nullptr, &answer));
  return decodeData<ConfiguracaoData>(answer);
}

base::Result<Configuracao> Client::SalvarConfiguracao(const base::Context& ctx, std::string_view token,
                                                      std::string_view pastaDestino,
                                                      const std::vector<RotinaInput>& rotinas) const {
  // Each routine is written by its record's to_json; an empty vector is sent as an empty array,
  // not left out.
  Json body{{"pasta_destino", pastaDestino}, {"rotinas", rotinas}};
  Json answer;
  VB_TRY(do_(ctx, "PUT", "/configuracao", token, &body, &answer));
  return decode<::velmarin::cloud::Configuracao>(answer);
}

base::Result<ArquivosPage> Client::Arquivos(const base::Context& ctx, std::string_view token, int page,
                                            int perPage) const {
  std::string path = "/arquivos";
  // The separator turns to "&" once a parameter is written: page 2 with 50 per page gives
  // "/arquivos?page=2&per_page=50", and page 0 with 50 gives "/arquivos?per_page=50".
  char sep = '?';
  if (page > 0) {
    // The std::string is needed: adding a char to a bare literal would move the pointer instead of
    // joining text.
    path += sep + std::string("page=") + std::to_string(page);
    sep = '&';
  }
  if (perPage > 0) path += sep + std::string("per_page=") + std::to_string(perPage);
  Json answer;
  VB_TRY(do_(ctx, "GET", path, token, nullptr, &answer));
  // The page keeps "data" and "meta" side by side, so nothing is unwrapped here either.
  return decode<ArquivosPage>(answer);
}

base::Result<Download> Client::Download(const base::Context& ctx, std::string_view token,
                                        std::string_view arquivoID) const {
  // An id such as "a/b" goes out as "/arquivos/a%2Fb/download" and cannot reach another route.
  VB_TRY_ASSIGN(const std::string id, segmento(arquivoID, "id do arquivo"));
  Json answer;
  VB_TRY(do_(ctx, "GET", "/arquivos/" + id + "/download", token, nullptr, &answer));
  return decodeData<::velmarin::cloud::Download>(answer);
}

base::Result<Execucao> Client::AbrirExecucao(const base::Context& ctx, std::string_view token,
                                             std::string_view rotinaID) const {
  // The double braces make an object with one member; single braces would make an array of two
  // strings.
  Json body{{"rotina_id", rotinaID}};
  Json answer;
  VB_TRY(do_(ctx, "POST", "/execucoes", token, &body, &answer));
  VB_TRY_ASSIGN(Execucao execucao, decodeData<Execucao>(answer));
  // decodeData accepts an empty answer or one without "data" as an empty record, so a success
  // status alone does not prove there is an id. This check does.
  if (execucao.id.empty()) return base::fail("resposta sem id da execução");
  return execucao;
}

base::Result<URLEnvio> Client::URLEnvio(const base::Context& ctx, std::string_view token, std::string_view rotinaID,
                                        std::string_view execucaoID, std::string_view nome,
                                        std::int64_t tamanhoBytes) const {
  // `nome` is sent twice, as the file's relative path and as its name.
  Json body{{"caminho_relativo", nome},
            {"execucao_id", execucaoID},
            {"nome", nome},
            {"rotina_id", rotinaID},
            {"tamanho_bytes", tamanhoBytes}};
  Json answer;
  VB_TRY(do_(ctx, "POST", "/arquivos/url-envio", token, &body, &answer));
  VB_TRY_ASSIGN(::velmarin::cloud::URLEnvio envio, decodeData<::velmarin::cloud::URLEnvio>(answer));
  // The id is tested first, so a wholly empty answer is reported as lacking the id rather than the
  // address. Confirming the file or reporting its failure later takes this id.
  if (envio.arquivo_id.empty()) return base::fail("resposta sem id do arquivo");
  if (envio.url_envio.empty()) return base::fail("resposta sem endereço de envio");
  return envio;
}

base::Result<> Client::ConfirmarArquivo(const base::Context& ctx, std::string_view token, std::string_view arquivoID,
                                        std::int64_t tamanhoBytes) const {
  Json body{{"arquivo_id", arquivoID}, {"tamanho_bytes", tamanhoBytes}};
  // With no result pointer, do_ ignores the body of a success, even one that is not JSON; only the
  // sending and the status decide.
  return do_(ctx, "POST", "/arquivos/confirmar", token, &body, nullptr);
}

base::Result<> Client::FalhaArquivo(const base::Context& ctx, std::string_view token, std::string_view arquivoID,
                                    std::string_view mensagem) const {
  // `mensagem` must be valid UTF-8: otherwise encoding the body fails in do_ and the report is not
  // sent.
  Json body{{"arquivo_id", arquivoID}, {"mensagem", mensagem}};
  return do_(ctx, "POST", "/arquivos/falha", token, &body, nullptr);
}

base::Result<> Client::ConcluirExecucao(const base::Context& ctx, std::string_view token, std::string_view execucaoID,
                                        std::string_view status, std::string_view mensagem) const {
  // The id is checked before the body is built; `status` goes out as given, with no check here.
  VB_TRY_ASSIGN(const std::string id, segmento(execucaoID, "id da execução"));
  Json body{{"mensagem", mensagem}, {"status", status}};
  return do_(ctx, "POST", "/execucoes/" + id + "/concluir", token, &body, nullptr);
}

base::Result<> Client::Heartbeat(const base::Context& ctx, std::string_view token, std::string_view hostname) const {
  Json body{{"hostname", hostname}, {"versao_agente", versaoAgente_}};
  return do_(ctx, "POST", "/heartbeat", token, &body, nullptr);
}

}  // namespace velmarin::cloud
