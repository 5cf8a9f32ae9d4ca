#include "job/delivery.h"

#include "platform/path.h"

#include <filesystem>
#include <system_error>

#include "cloud/client.h"
#include "cloud/upload.h"
#include "job/artifact.h"
#include "job/detalhe.h"
#include "job/zip.h"
#include "store/db.h"

namespace velmarin::job {

namespace {

// What the delivery learned from the portal, kept for its conclusion.
struct remoto {
  std::string execucaoID{};
  std::string arquivoID{};  // empty until the upload address was obtained
};

// A write or notice of the delivery that did not go through: the run goes on, and its
// Diario (service.log in the service) says what was lost.
void registrar(const Request& req, const std::string& id, std::string_view oque, const base::Result<>& r) {
  if (!r && req.Diario) req.Diario("execução " + id + ": " + std::string(oque) + ": " + r.error().text());
}

// Steps from the destination folder to the confirmation in the catalogue.
base::Result<> entregar(const base::Context& ctx, const Reporter& reportar, const std::string& id, const Request& req,
                        const std::string& pasta, const detalhe& det, remoto& r) {
  const std::filesystem::path destino = platform::fromUtf8(pasta);
  std::error_code ec;
  std::filesystem::create_directories(destino, ec);
  if (ec) return base::fail(sysError("mkdir", destino, ec));

  VB_TRY_ASSIGN(const Artefato artefato, gerar(ctx, destino, reportar, req, det));
  const auto& [caminho, nome] = artefato;
  const auto bytes = std::filesystem::file_size(caminho, ec);
  if (ec) return base::fail(sysError("stat", caminho, ec));
  const auto tamanho = static_cast<std::int64_t>(bytes);

  reportar("Gerado " + nome + " (" + formatBytes(tamanho) + ")");
  reportar("Pedindo URL de envio");
  const cloud::Client& portal = *req.Cloud;
  VB_TRY_ASSIGN(const cloud::URLEnvio envio,
                portal.URLEnvio(ctx, req.Token, req.RemoteID, r.execucaoID, nome, tamanho));
  r.arquivoID = envio.arquivo_id;
  if (req.DB) registrar(req, id, "gravar o arquivo do painel", req.DB->GuardarRemoto(id, r.execucaoID, r.arquivoID));

  reportar("Enviando ao R2 em " + std::to_string(partCountLocal(tamanho)) + " partes de 16 MB");
  VB_TRY(cloud::EnviarArquivo(ctx, envio.url_envio, envio.cabecalhos, caminho,
                              [&](int parte, int partes, std::int64_t enviados, std::int64_t total) {
                                reportar("Parte " + std::to_string(parte) + " de " + std::to_string(partes) + " — " +
                                         formatBytes(enviados) + " de " + formatBytes(total));
                              }));

  reportar("Confirmando o arquivo no catálogo");
  VB_TRY(portal.ConfirmarArquivo(ctx, req.Token, r.arquivoID, tamanho));
  // Kept at once: should the process stop before the conclusion, the restart must not
  // take this delivered file for a failure.
  if (req.DB) {
    if (auto guardada = req.DB->GuardarConfirmacao(id); !guardada) {
      reportar("Não foi possível registrar a confirmação: " + guardada.error().text());
    }
  }
  return {};
}

// Tells the portal how the delivery ended, within a limit of its own that the
// run's cancellation does not shorten, though the process stopping does. When the
// portal cannot be told, the run's history row keeps the remote identifiers for the
// service's later notice.
void concluir(const base::Context& run, const Reporter& reportar, const std::string& id, const Request& req,
              const remoto& r, const base::Result<>& resultado) {
  const base::Context ctx = req.Parada.withTimeout(kLimiteConclusao);
  const cloud::Client& portal = *req.Cloud;
  base::Result<> aviso;
  if (resultado) {
    aviso = portal.ConcluirExecucao(ctx, req.Token, r.execucaoID, store::kOk, "");
  } else {
    const std::string mensagem = run.done() ? kCanceladaPeloUsuario : resultado.error().text();
    if (!r.arquivoID.empty()) {
      const base::Result<> falha = portal.FalhaArquivo(ctx, req.Token, r.arquivoID, mensagem);
      // Cut short by a stop, the notice is left to the service's next start like the conclusion.
      if (!req.Parada.done()) registrar(req, id, "avisar a falha do arquivo ao painel", falha);
    }
    aviso = portal.ConcluirExecucao(ctx, req.Token, r.execucaoID, store::kFalhou, mensagem);
    if (aviso) reportar("Falha avisada ao painel");
  }
  if (!aviso) {
    reportar("Não foi possível avisar o painel agora; o serviço tenta de novo: " + aviso.error().text());
    return;
  }
  if (req.DB) registrar(req, id, "gravar a conclusão avisada ao painel", req.DB->RemotoConcluido(id));
}

}  // namespace

int partCountLocal(std::int64_t tamanho) { return cloud::partCount(tamanho, cloud::kPartSize); }

base::Result<> executar(const base::Context& ctx, const Reporter& reportar, const std::string& id, const Request& req) {
  const std::string pasta(semEspacos(req.Pasta));
  if (pasta.empty()) {
    return base::fail(
        base::wrapAs(ErrSemPasta.text() + ": escolha e salve a pasta do backup antes de executar", ErrSemPasta));
  }
  if (auto e = validarCaminho(pasta)) return base::fail(base::wrap("pasta do backup inválida", *e));
  auto det = lerDetalhe(req.Rotina.ConfigJSON);
  if (!det) return base::fail(det.error());
  if (req.RemoteID.empty() || req.Token.empty() || !req.Cloud) {
    return base::fail("salve a rotina no painel antes de executar");
  }

  // Until the execution is open nothing exists in the portal, so nothing is concluded there.
  reportar("Abrindo execução no painel");
  auto execucao = req.Cloud->AbrirExecucao(ctx, req.Token, req.RemoteID);
  if (!execucao) return base::fail(base::wrap("abrir execução no painel", execucao.error()));
  remoto r{.execucaoID = execucao->id};
  if (req.DB) registrar(req, id, "gravar a execução do painel", req.DB->GuardarRemoto(id, r.execucaoID, ""));

  base::Result<> resultado = entregar(ctx, reportar, id, req, pasta, *det, r);
  concluir(ctx, reportar, id, req, r, resultado);
  return resultado;
}

}  // namespace velmarin::job
