#include "agent/heartbeat.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "cloud/client.h"
#include "platform/host.h"
#include "secret/vault.h"
#include "store/db.h"
#include "versao/versao.h"

namespace velmarin::agent {
namespace {

// One heartbeat every five minutes.
constexpr std::chrono::seconds kIntervaloBatimento{300};
// The limit of one heartbeat, and of one notice's two portal calls.
constexpr std::chrono::seconds kLimiteChamada{20};

constexpr std::string_view kInterrompida = "execução interrompida";
constexpr std::string_view kAvisadoDepois = "Painel avisado depois: ";

// The portal as this agent reaches it, reporting its own version.
cloud::Client portal() { return cloud::New(cloud::PortalURL(), versao::Completa()); }

// The token, or nothing when none is saved or it cannot be read (logged as `quem`'s failure).
std::optional<std::string> tokenSalvo(const base::LogSink& log, std::string_view quem) {
  base::Result<std::string> token = secret::Load();
  if (!token) {
    log(std::string(quem) + ": ler token: " + token.error().text());
    return std::nullopt;
  }
  if (token->empty()) return std::nullopt;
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

// Writes "aviso da execução <id>: <what>: <error>" to the log.
void registrar(const base::LogSink& log, const store::RemotoPendente& p, std::string_view oque,
               const base::Error& erro) {
  log("aviso da execução " + p.ID + ": " + std::string(oque) + ": " + erro.text());
}

void avisar(const base::Context& ctx, store::DB& db, const cloud::Client& portal, const std::string& token,
            const store::RemotoPendente& p, const base::LogSink& log) {
  const base::Context chamada = ctx.withTimeout(kLimiteChamada);
  // A confirmed file was delivered, whatever stopped its run afterwards.
  const bool ok = p.Status == store::kOk || p.Confirmado;
  const std::string status = ok ? store::kOk : store::kFalhou;
  std::string mensagem;
  if (!ok) {
    mensagem = base::trim(p.Erro);
    if (mensagem.empty()) mensagem = kInterrompida;
    if (!p.RemotoArquivo.empty()) {
      if (auto r = portal.FalhaArquivo(chamada, token, p.RemotoArquivo, mensagem); !r) {
        registrar(log, p, "avisar falha do arquivo no painel", r.error());
      }
    }
  }
  const base::Result<> concluida = portal.ConcluirExecucao(chamada, token, p.RemotoID, status, mensagem);
  switch (destino(concluida)) {
    case Destino::Avisado:
      if (auto r = db.RemotoConcluido(p.ID); !r) registrar(log, p, "gravar aviso feito", r.error());
      if (auto r = db.LogExecucao(p.ID, base::hourLocal(std::chrono::system_clock::now()),
                                  std::string(kAvisadoDepois) + status);
          !r) {
        registrar(log, p, "gravar linha do aviso", r.error());
      }
      break;
    case Destino::Desistir:
      registrar(log, p, "concluir no painel (recusado de vez, não será tentado de novo)", concluida.error());
      if (auto r = db.RemotoConcluido(p.ID); !r) registrar(log, p, "gravar aviso abandonado", r.error());
      break;
    case Destino::Manter:
      // A round cut short by a stop is no failure: the notice simply waits for the next start.
      if (!ctx.done()) registrar(log, p, "concluir no painel (tenta de novo na próxima passagem)", concluida.error());
      break;
  }
}

}  // namespace

void avisarPendentes(const base::Context& ctx, store::DB& db, const base::LogSink& log) {
  const base::Result<std::vector<store::RemotoPendente>> pendentes = db.RemotosPendentes();
  if (!pendentes) {
    log("avisos pendentes: listar: " + pendentes.error().text());
    return;
  }
  if (pendentes->empty()) return;
  const std::optional<std::string> token = tokenSalvo(log, "avisos pendentes");
  if (!token) return;  // the notices stay pending
  const cloud::Client cliente = portal();
  for (const store::RemotoPendente& p : *pendentes) avisar(ctx, db, cliente, *token, p, log);
}

void beat(const base::Context& ctx, store::DB& db, const base::LogSink& log) {
  const std::optional<std::string> token = tokenSalvo(log, "heartbeat");
  if (!token) return;
  const base::Context chamada = ctx.withTimeout(kLimiteChamada);
  const base::Result<> r = portal().Heartbeat(chamada, *token, platform::HostName());
  if (r || ctx.done()) return;  // a beat cut short by a stop is no failure
  log("heartbeat: " + r.error().text());
  std::string_view estado;
  switch (statusRecusa(r)) {
    case 401:
      estado = kTokenInvalido;
      break;
    case 403:
      estado = kInstalacaoDesativada;
      break;
    default:
      return;
  }
  if (auto gravado = db.SetBackupState(store::kError, estado); !gravado) {
    log("heartbeat: gravar estado do backup: " + gravado.error().text());
  }
}

void Loop(const base::Context& ctx, store::DB& db, const base::LogSink& log, const Relogio& relogio) {
  beat(ctx, db, log);
  const std::unique_ptr<Ticker> ticker = relogio.ticker(kIntervaloBatimento);
  while (esperar(ctx, *ticker, nullptr) == Despertar::Tick) beat(ctx, db, log);
}

}  // namespace velmarin::agent
