#include "agent/heartbeat.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "job/detalhe.h"
#include "platform/host.h"
#include "secret/vault.h"
#include "store/db.h"
#include "versao/versao.h"

namespace velmarin::agent {
namespace {

constexpr std::chrono::seconds kPeriodo{300};
// The limit of one heartbeat, and of one notice's two portal calls.
constexpr std::chrono::seconds kLimiteChamada{20};

constexpr std::string_view kInterrompida = "execução interrompida";
constexpr std::string_view kAvisadoDepois = "Painel avisado depois: ";

// The portal as this agent reaches it, reporting its own version.
cloud::Client portal() { return cloud::New(cloud::PortalURL(), versao::Completa()); }

// The token, or nothing when it cannot be read or none is saved.
std::optional<std::string> tokenSalvo() {
  base::Result<std::string> token = secret::Load();
  if (!token || token->empty()) return std::nullopt;
  return std::move(*token);
}

// The portal's status when it refused the call; 0 for success and for every other failure.
int statusRecusa(const base::Result<>& r) {
  if (r) return 0;
  const cloud::Error* recusa = base::as<cloud::Error>(r.error());
  return recusa != nullptr ? recusa->StatusCode : 0;
}

enum class Destino { Avisado, Desistir, Manter };

// What a conclusion's result means for its pending notice.
Destino destino(const base::Result<>& r) {
  if (r) return Destino::Avisado;
  const int status = statusRecusa(r);
  // A request the portal refuses for good (the execution is gone, say) is never retried;
  // a refused token, a disabled installation and rate limiting may pass later.
  if (status >= 400 && status <= 499 && status != 401 && status != 403 && status != 429) return Destino::Desistir;
  return Destino::Manter;
}

void avisar(const base::Context& ctx, store::DB& db, const cloud::Client& portal, const std::string& token,
            const store::RemotoPendente& p) {
  const base::Context chamada = ctx.withTimeout(kLimiteChamada);
  // A confirmed file was delivered, whatever stopped its run afterwards.
  const bool ok = p.Status == store::kOk || p.Confirmado;
  const std::string status = ok ? store::kOk : store::kFalhou;
  std::string mensagem;
  if (!ok) {
    mensagem = job::semEspacos(p.Erro);
    if (mensagem.empty()) mensagem = kInterrompida;
    if (!p.RemotoArquivo.empty()) (void)portal.FalhaArquivo(chamada, token, p.RemotoArquivo, mensagem);
  }
  switch (destino(portal.ConcluirExecucao(chamada, token, p.RemotoID, status, mensagem))) {
    case Destino::Avisado:
      (void)db.RemotoConcluido(p.ID);
      (void)db.LogExecucao(p.ID, base::hourLocal(std::chrono::system_clock::now()),
                           std::string(kAvisadoDepois) + status);
      break;
    case Destino::Desistir:
      (void)db.RemotoConcluido(p.ID);
      break;
    case Destino::Manter:
      break;
  }
}

}  // namespace

void avisarPendentes(const base::Context& ctx, store::DB& db) {
  const base::Result<std::vector<store::RemotoPendente>> pendentes = db.RemotosPendentes();
  if (!pendentes || pendentes->empty()) return;
  const std::optional<std::string> token = tokenSalvo();
  if (!token) return;  // the notices stay pending
  const cloud::Client cliente = portal();
  for (const store::RemotoPendente& p : *pendentes) avisar(ctx, db, cliente, *token, p);
}

void beat(store::DB& db) {
  const std::optional<std::string> token = tokenSalvo();
  if (!token) return;
  // Independent of the service's context: a stop does not cut a heartbeat short.
  const base::Context chamada = base::Context::Background().withTimeout(kLimiteChamada);
  switch (statusRecusa(portal().Heartbeat(chamada, *token, platform::HostName()))) {
    case 401:
      (void)db.SetBackupState(store::kError, kTokenInvalido);
      break;
    case 403:
      (void)db.SetBackupState(store::kError, kInstalacaoDesativada);
      break;
    default:
      break;
  }
}

void Loop(const base::Context& ctx, store::DB& db, const Relogio& relogio) {
  beat(db);
  const std::unique_ptr<Ticker> ticker = relogio.ticker(kPeriodo);
  while (esperar(ctx, *ticker, nullptr) == Despertar::Tick) beat(db);
}

}  // namespace velmarin::agent
