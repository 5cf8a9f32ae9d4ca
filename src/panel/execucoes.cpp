// Run control and history: starting a routine by hand on this window's hub, its live
// view, the runs recorded on this machine (whichever process ran them), cancelling
// through the store's flag, which the running process polls, and deleting a record.

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "http/json.h"
#include "panel/entrada.h"
#include "panel/session.h"
#include "secret/vault.h"
#include "store/json.h"

namespace velmarin::panel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRotinaInvalida = "Rotina inválida.";
constexpr const char* kSemBanco = "Banco local indisponível.";
constexpr const char* kSalveAntes = "Salve a configuração antes de executar.";
constexpr const char* kJaEmExecucao = "Já existe uma rotina em execução. Aguarde terminar ou cancele no Log.";
constexpr const char* kSenhaIlegivel = "Não foi possível ler a senha salva.";
constexpr const char* kNaoEncontrada = "Execução não encontrada.";
constexpr const char* kEmAndamento = "Execução em andamento. Cancele antes de excluir.";
constexpr const char* kOcioso = "ocioso";
constexpr int kLimiteHistorico = 50;
// A run asked to cancel is looked at this often, this many times, before its record is
// forced: its process sees the flag within 2 seconds, and one that is gone never will.
constexpr int kOlhadasCancelamento = 16;
constexpr auto kPausaCancelamento = 500ms;

void erro(http::Response& res, const std::string& texto) { http::WriteJSON(res, 200, Json{{"erro", texto}}); }
void ok(http::Response& res) { http::WriteJSON(res, 200, Json{{"ok", true}}); }

}  // namespace

void Session::handleExecutar(const http::Request& req, http::Response& res) {
  std::string chave;
  const std::optional<Json> body = lerObjeto(req.body);
  if (!body || !lerTexto(*body, "chave", chave) || chave.empty()) return erro(res, kRotinaInvalida);
  if (!db_) return erro(res, kSemBanco);
  base::Result<std::vector<store::ConfigLocal>> rotinas = db_->ListConfig();
  if (!rotinas) return erro(res, rotinas.error().text());
  const std::string procurada = base::lowerASCII(chave);
  const auto rotina = std::ranges::find_if(
      *rotinas, [&](const store::ConfigLocal& r) { return base::lowerASCII(r.Chave) == procurada; });
  // A routine the portal lists but this machine never saved has nothing to run with.
  if (rotina == rotinas->end()) return erro(res, kSalveAntes);
  // A state that cannot be read does not block the start: the run itself will tell.
  if (base::Result<std::string> estado = db_->BackupState(); estado && *estado == store::kRunning) {
    return erro(res, kJaEmExecucao);
  }

  job::Request pedido{.Cloud = std::make_shared<const cloud::Client>(cloud_),
                      .DB = db_,
                      .Rotina = *rotina,
                      .Origem = "manual",
                      .Diario = log_};
  {
    std::lock_guard lock(mu_);
    pedido.Token = token_;
    pedido.Pasta = pasta_;
  }
  if (base::Result<std::string> id = db_->RemoteID(rotina->Chave)) {
    pedido.RemoteID = std::move(*id);
  } else if (!base::is(id.error(), store::ErrNoRows)) {
    return erro(res, id.error().text());
  }
  if (!rotina->Senha.empty()) {
    base::Result<secret::Bytes> senha = secret::Unprotect(rotina->Senha);
    if (!senha) return erro(res, kSenhaIlegivel);
    pedido.Senha.assign(senha->begin(), senha->end());
  }
  base::Result<job::View> iniciada = hub_->Start(std::move(pedido));
  if (!iniciada) return erro(res, iniciada.error().text());
  http::WriteJSON(res, 200, Json(*iniciada));
}

void Session::handleExecutarStatus(const http::Request& req, http::Response& res) {
  if (std::optional<job::View> atual = hub_->Atual(req.queryValue("id").value_or(""))) {
    return http::WriteJSON(res, 200, Json(*atual));
  }
  http::WriteJSON(res, 200, Json{{"id", ""}, {"nome", ""}, {"status", kOcioso}, {"linhas", Json::array()}});
}

void Session::handleExecucoes(const http::Request& req, http::Response& res) {
  Json out{{"execucoes", Json::array()}};
  if (db_) {
    base::Result<std::vector<store::Execucao>> lista =
        db_->ListExecucoes(req.queryValue("chave").value_or(""), kLimiteHistorico);
    if (!lista) {
      out["erro"] = lista.error().text();
    } else {
      for (const store::Execucao& e : *lista) out["execucoes"].push_back(e);
    }
  }
  http::WriteJSON(res, 200, out);
}

void Session::handleExecucaoLog(const http::Request& req, http::Response& res) {
  if (!db_) return erro(res, kSemBanco);
  base::Result<std::pair<store::Execucao, std::vector<store::LinhaLog>>> lida = db_->Execucao(req.param);
  if (!lida) return erro(res, kNaoEncontrada);
  const auto& [e, linhas] = *lida;
  Json out{{"id", e.ID},         {"chave", e.Chave}, {"nome", e.Nome},  {"status", e.Status},     {"origem", e.Origem},
           {"inicio", e.Inicio}, {"fim", e.Fim},     {"falha", e.Erro}, {"linhas", Json::array()}};
  for (const store::LinhaLog& l : linhas) out["linhas"].push_back(l);
  http::WriteJSON(res, 200, out);
}

void Session::handleCancelar(const http::Request& req, http::Response& res) {
  if (!db_) return erro(res, kSemBanco);
  const std::string& id = req.param;
  if (base::Result<> pedido = db_->PedirCancelamento(id); !pedido) return erro(res, pedido.error().text());
  for (int i = 0; i < kOlhadasCancelamento; ++i) {
    base::Result<std::pair<store::Execucao, std::vector<store::LinhaLog>>> lida = db_->Execucao(id);
    if (!lida || lida->first.Status != store::kEmAndamento) return ok(res);
    if (esperaCancelamento_(ctx_, kPausaCancelamento)) return;  // the window went away
  }
  // The process running it did not react in time, or is gone: the record and the shared
  // state stop saying that something runs, so that new runs can start.
  if (base::Result<> r = db_->ForcarCancelada(id); !r) log_("painel: forçar cancelamento: " + r.error().text());
  if (base::Result<std::string> estado = db_->BackupState(); estado && *estado == store::kRunning) {
    if (base::Result<> r = db_->SetBackupState(store::kIdle, ""); !r) {
      log_("painel: liberar estado do backup: " + r.error().text());
    }
  }
  ok(res);
}

void Session::handleExcluir(const http::Request& req, http::Response& res) {
  if (!db_) return erro(res, kSemBanco);
  base::Result<bool> excluida = db_->ExcluirExecucao(req.param);
  if (!excluida) return erro(res, excluida.error().text());
  if (!*excluida) return erro(res, kEmAndamento);
  ok(res);
}

}  // namespace velmarin::panel
