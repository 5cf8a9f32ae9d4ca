/*
 * Drives the automatic update from the portal query to the hand-off. Loop waits, then calls tentar
 * once per period; tentar runs ciclo up to three times, and ciclo performs one whole attempt
 * through the functions in Deps. A ciclo result of true ends in the call to `encerrar`, false
 * means nothing newer exists, and an error leads to a retry. Waiting goes through `dormir`, so a
 * finished context cuts it short and the loop ends.
 */
#include "updater/loop.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "api/addr.h"
#include "base/http_client.h"
#include "base/text.h"
#include "platform/folders.h"
#include "updater/aplicar.h"
#include "updater/client.h"
#include "updater/download.h"
#include "updater/verify.h"
#include "versao/versao.h"

namespace velmarin::updater {

const base::Error ErrAdiada = base::Error::Sentinel("atualização adiada");

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPrimeiraEspera = 30s;
constexpr auto kPeriodo = 45min;
constexpr int kTentativas = 3;
constexpr auto kAntesDeEncerrar = 500ms;
constexpr auto kLimiteStatus = 3s;
constexpr std::string_view kInstalador = "velmarin_backup-setup.exe";
constexpr std::string_view kSemChave =
    "atualização automática desligada: esta versão não tem a chave pública que assina as versões";

// Held by tentar for a whole round, including the waits between attempts, so a second caller
// blocks until the first is through.
std::mutex tentando;

// Errors are ignored: the folder is often absent, and a leftover that matters shows up in the next
// download.
void apagarPasta(const fs::path& pasta) {
  std::error_code ec;
  fs::remove_all(pasta, ec);
}

}  // namespace

namespace detail {

bool backupRodando() {
  const base::HttpClient http(base::HttpClient::Options{.timeout = kLimiteStatus});
  base::HttpRequest req;
  req.url = "http://" + api::StatusAddr() + "/api/status";
  // Every doubtful outcome below gives false: no answer, a body that is not a JSON object, or a
  // "backup" member that is absent or not a string. An unreachable service therefore does not hold
  // updates back.
  const auto res = http.send(base::Context::Background().withTimeout(kLimiteStatus), req);
  if (!res) return false;
  const auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (!j.is_object()) return false;
  const auto it = j.find("backup");
  return it != j.end() && it->is_string() && it->get<std::string>() == "running";
}

// The installer script writes to the same file; each line goes out whole.
void logf(std::string_view linha) { platform::AppendDataLog("updater.log", linha); }

base::Result<bool> ciclo(const base::Context& ctx, const Deps& deps) {
  // Asked before any network traffic to the portal. The error wraps ErrAdiada so that tentar can
  // tell a postponement from a real failure.
  if (deps.backupRodando()) return base::fail(base::wrapAs("atualização adiada: backup em andamento", ErrAdiada));
  VB_TRY_ASSIGN(const auto release, NewClient(deps.portalURL).Check(ctx, deps.versaoAtual));
  if (!release) return false;
  deps.log("nova versão " + release->version + " (atual " + deps.versaoAtual + ")");

  // Trust rests on the signature alone, never on the transport: an unsigned release is
  // not even downloaded.
  const std::string assinatura(base::trim(release->signature));
  if (assinatura.empty()) return base::fail("versão " + release->version + " sem assinatura minisign: recusada");

  // Clears what an earlier attempt left, including an installer whose hand-off failed, since that
  // path does not delete it.
  apagarPasta(deps.pastaDownload);
  const fs::path instalador = deps.pastaDownload / kInstalador;
  if (auto r = Baixar(ctx, release->url, instalador); !r) return base::fail(base::wrap("download", r.error()));
  // Must come before `aplicar`: this is the step that ties the file to the key and to the
  // announced version. A refused file is deleted at once.
  if (auto r = VerificarArquivo(instalador, assinatura, deps.chave, release->version); !r) {
    apagarPasta(deps.pastaDownload);
    return base::fail(base::wrap("assinatura", r.error()));
  }
  // Asked again because the download can last many minutes, long enough for a backup to begin.
  if (deps.backupRodando()) {
    apagarPasta(deps.pastaDownload);
    return base::fail(base::wrapAs("atualização adiada: backup começou durante o download", ErrAdiada));
  }
  if (auto r = deps.aplicar(instalador, release->version); !r) return base::fail(base::wrap("instalar", r.error()));
  deps.log("instalador disparado para " + release->version);
  return true;
}

void tentar(const base::Context& ctx, const Deps& deps, const Encerrar& encerrar) {
  const std::lock_guard lock(tentando);
  std::optional<base::Error> ultimo;
  for (int tentativa = 1; tentativa <= kTentativas; ++tentativa) {
    if (ctx.done()) return;
    auto r = ciclo(ctx, deps);
    // The first test is for an error, the second for a hand-off; a successful false falls through
    // to the plain return below.
    if (r && *r) {
      if (encerrar) {
        // Leaves half a second between starting the installer and ending the process.
        deps.dormir(ctx, kAntesDeEncerrar);
        encerrar();
      }
      return;
    }
    if (r) return;
    deps.log("tentativa " + std::to_string(tentativa) + "/" + std::to_string(kTentativas) + ": " + r.error().text());
    ultimo = r.error();
    // The pause grows with the attempt: one minute after the first, two after the second, none
    // after the third.
    if (tentativa < kTentativas) deps.dormir(ctx, tentativa * 1min);
  }
  // A postponed round gets no closing line, though each of its attempts was logged above.
  if (ultimo && !base::is(*ultimo, ErrAdiada)) deps.log("desistiu desta rodada: " + ultimo->text());
}

}  // namespace detail

Deps Deps::System() {
  Deps d;
  d.portalURL = UpdaterURL();
  d.versaoAtual = versao::Completa();
  d.chave = std::string(chavePublica);
  d.pastaDownload = PastaDownload();
  d.backupRodando = detail::backupRodando;
  d.aplicar = Aplicar;
  d.dormir = [](const base::Context& ctx, Clock::duration t) { ctx.wait_for(t); };
  d.log = detail::logf;
  return d;
}

void Loop(const base::Context& ctx, const Encerrar& encerrar) { Loop(ctx, Deps::System(), encerrar); }

void Loop(const base::Context& ctx, const Deps& deps, const Encerrar& encerrar) {
  // A build without the key that signs releases could verify nothing: it never installs,
  // and says so once instead of at every cycle.
  if (base::trim(deps.chave).empty()) {
    deps.log(std::string(kSemChave));
    return;
  }
  // The wait comes before the first round, and the loop test catches a context that ended during
  // it.
  deps.dormir(ctx, kPrimeiraEspera);
  while (!ctx.done()) {
    detail::tentar(ctx, deps, encerrar);
    deps.dormir(ctx, kPeriodo);
  }
}

}  // namespace velmarin::updater
