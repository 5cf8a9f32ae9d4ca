// The cloud files of the configuration step: the catalogue's first page and the storage
// used, a file brought back into a local folder, the native pickers and the dump tools
// found on this machine.

#include <filesystem>

#include "http/json.h"
#include "panel/baixar.h"
#include "panel/entrada.h"
#include "panel/session.h"
#include "platform/folders.h"
#include "platform/path.h"
#include "platform/pickers.h"
#include "platform/tools.h"

namespace velmarin::panel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArquivoInvalido = "Arquivo inválido.";
constexpr const char* kSemPasta = "Informe a pasta onde salvar o arquivo.";
constexpr int kPrimeiraPagina = 1;
constexpr int kArquivosPorPagina = 25;

// The body's text member, "" when the body or the member does not read.
std::string textoDoCorpo(const std::string& body, const char* membro) {
  // A body that is not an object, a missing member and a member of another type all give "", so
  // callers cannot tell them apart.
  std::string out;
  const std::optional<Json> obj = lerObjeto(body);
  if (!obj || !lerTexto(*obj, membro, out)) return {};
  return out;
}

}  // namespace

base::Result<cloud::ArquivosPage> Session::arquivosRecentes(const base::Context& ctx, const std::string& t) const {
  return cloud_.Arquivos(ctx, t, kPrimeiraPagina, kArquivosPorPagina);
}

// Each outcome answers 200. With no token the list is empty, without an error, and the cloud is
// not called.
void Session::handlePainel(const http::Request&, http::Response& res) {
  Json out{{"arquivos", Json::array()}};
  const std::string t = token();
  if (t.empty()) return http::WriteJSON(res, 200, out);
  base::Result<cloud::ConfiguracaoData> cfg = cloud_.Configuracao(ctx_, t);
  base::Result<cloud::ArquivosPage> pagina = arquivosRecentes(ctx_, t);
  // The page is checked before the configuration: without it the reply carries only the error and
  // no bytes_usados. When just the configuration fails, the files are still listed, with
  // bytes_usados 0 and its error beside them.
  if (!pagina) {
    out["erro"] = pagina.error().text();
    return http::WriteJSON(res, 200, out);
  }
  for (const cloud::Arquivo& a : pagina->data) out["arquivos"].push_back(a);
  out["bytes_usados"] = cfg ? cfg->info_armazenamento.bytes_usados : 0;
  if (!cfg) out["erro"] = cfg.error().text();
  http::WriteJSON(res, 200, out);
}

void Session::handleDownload(const http::Request& req, http::Response& res) {
  std::string id;
  std::string pasta;
  const std::optional<Json> body = lerObjeto(req.body);
  // lerTexto accepts an absent member, so a missing id shows up here only as an empty string. A
  // missing pasta passes, because the session's folder can stand in for it.
  if (!body || !lerTexto(*body, "id", id) || !lerTexto(*body, "pasta", pasta) || id.empty()) {
    return http::WriteJSON(res, 400, Json{{"erro", kArquivoInvalido}});
  }
  std::string t;
  {
    // Token and folder are copied under one lock, so they belong to the same moment, and the lock
    // is released before the slow network and disk work.
    std::lock_guard lock(mu_);
    t = token_;
    if (pasta.empty()) pasta = pasta_;
  }
  // From here on a failure answers 200 with an erro member; 400 is kept for a body that does not
  // read.
  const auto erro = [&res](const std::string& texto) { http::WriteJSON(res, 200, Json{{"erro", texto}}); };
  base::Result<cloud::Download> d = cloud_.Download(ctx_, t, id);
  if (!d) return erro(d.error().text());
  // Before anything touches the disk: a name that could reach outside the folder is refused.
  base::Result<std::string> nome = nomeDoArquivo(d->nome);
  if (!nome) return erro(nome.error().text());
  // Still empty when neither the request nor the session names a folder; joining the name to an
  // empty path would give a relative path, resolved against the process's current directory.
  if (pasta.empty()) return erro(kSemPasta);
  const fs::path dir = platform::fromUtf8(pasta);
  if (base::Result<> criada = platform::MakeFolders(dir); !criada) return erro(criada.error().text());
  const fs::path destino = dir / platform::fromUtf8(*nome);
  // The size the portal reported is the expected length: a transfer of any other length fails and
  // the path is not reported as saved.
  if (base::Result<> baixado = baixar(ctx_, d->url_download, destino, d->tamanho_bytes); !baixado) {
    return erro(baixado.error().text());
  }
  http::WriteJSON(res, 200, Json{{"arquivo", platform::toUtf8(destino)}});
}

void Session::handleFiles(const http::Request& req, http::Response& res) {
  base::Result<std::vector<std::string>> paths = platform::PickFiles(textoDoCorpo(req.body, "kind"), ctx_);
  // A failed picker is only logged; the page receives an empty list and no error text.
  if (!paths) log_("painel: seletor de arquivos: " + paths.error().text());
  http::WriteJSON(res, 200, Json{{"paths", paths ? Json(*paths) : Json::array()}});
}

void Session::handleFolder(const http::Request& req, http::Response& res) {
  const std::string enviada = textoDoCorpo(req.body, "path");
  base::Result<std::string> escolhida = platform::PickFolder(enviada, ctx_);
  // A failed dialog is treated like a cancelled one, apart from the log entry: the path sent by
  // the page goes back unchanged.
  if (!escolhida) log_("painel: seletor de pasta: " + escolhida.error().text());
  // A cancelled dialog leaves the page's input as it was.
  http::WriteJSON(res, 200, Json{{"path", escolhida && !escolhida->empty() ? *escolhida : enviada}});
}

void Session::handleFerramentas(const http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, Json{{"gbak", platform::FindGbak()}, {"pg_dump", platform::FindPgDump()}});
}

}  // namespace velmarin::panel
