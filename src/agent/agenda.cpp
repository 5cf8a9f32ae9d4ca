#include "agent/agenda.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>

#include "agent/heartbeat.h"
#include "cloud/client.h"
#include "job/detalhe.h"
#include "job/run.h"
#include "platform/agenda.h"
#include "secret/vault.h"
#include "store/db.h"
#include "versao/versao.h"

namespace velmarin::agent {
namespace {

constexpr std::chrono::seconds kPeriodo{30};
// A scheduled run that starts this many minutes or more after its time of day is late.
constexpr int kMinutosAtraso = 2;

constexpr const char* kManual = "manual";
constexpr const char* kAgendada = "agendada";

bool soDigitos(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int numero(std::string_view digitos) {
  int n = 0;
  for (char c : digitos) n = n * 10 + (c - '0');
  return n;
}

// True when the time of day is valid and the minutes of the day have reached it.
bool chegou(int minutosDoDia, std::string_view horario) {
  const std::optional<int> m = minutosHorario(horario);
  return m && minutosDoDia >= *m;
}

// No run is going on in this or the other process (an unreadable state counts as one).
bool livre(store::DB& db) {
  const base::Result<std::string> estado = db.BackupState();
  return estado && *estado != store::kRunning;
}

// Keys (lower-cased) of the routines whose manual run failed today; empty when unreadable.
std::set<std::string> falhasManuais(store::DB& db, const std::string& hoje) {
  std::set<std::string> chaves;
  if (auto lidas = db.ManuaisComErro(hoje)) {
    for (const std::string& chave : *lidas) chaves.insert(job::minusculas(chave));
  }
  return chaves;
}

// The stored password in clear; empty when none is stored or it cannot be unprotected.
std::string senhaDe(const store::ConfigLocal& rotina) {
  if (rotina.Senha.empty()) return {};
  const base::Result<secret::Bytes> plana = secret::Unprotect(rotina.Senha);
  return plana ? std::string(plana->begin(), plana->end()) : std::string();
}

// What the pass read once and every run of it shares.
struct Passagem {
  std::shared_ptr<store::DB> db;
  std::string token;
  std::string pasta;  // as stored, untrimmed
  int minutos = 0;    // the pass's minutes of the day
};

job::Request pedido(const Passagem& p, const store::ConfigLocal& rotina, const Decisao& decisao) {
  job::Request req;
  req.Senha = senhaDe(rotina);
  req.RemoteID = p.db->RemoteID(rotina.Chave).value_or("");
  req.Cloud = std::make_shared<const cloud::Client>(cloud::New(cloud::PortalURL(), versao::Completa()));
  req.DB = p.db;
  req.Token = p.token;
  req.Pasta = p.pasta;
  req.Rotina = rotina;
  req.Origem = decisao.Origem;
  req.Motivo = decisao.Motivo;
  const std::optional<int> m = minutosHorario(rotina.Horario);
  req.Atraso = decisao.Origem == kAgendada && m && p.minutos >= *m + kMinutosAtraso;
  return req;
}

}  // namespace

namespace detail {
Canal& canalRevisao() {
  static Canal canal;
  return canal;
}
}  // namespace detail

void PedirRevisao() { (void)detail::canalRevisao().enviar(); }

void executarRotina(const base::Context& ctx, job::Request req) {
  const std::shared_ptr<job::logBook> book = job::NewBook();
  job::Run(ctx, *book, std::move(req));
}

int minutos(base::SysTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&s, &local);
  return local.tm_hour * 60 + local.tm_min;
}

std::optional<int> minutosHorario(std::string_view texto) {
  texto = job::semEspacos(texto);
  const std::size_t sep = texto.find(':');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view hora = texto.substr(0, sep);
  const std::string_view minuto = texto.substr(sep + 1);
  if (hora.empty() || hora.size() > 2 || !soDigitos(hora)) return std::nullopt;
  if (minuto.size() != 2 || !soDigitos(minuto)) return std::nullopt;
  const int h = numero(hora);
  const int m = numero(minuto);
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

bool DeveRodar(base::SysTime t, std::string_view horario) { return chegou(minutos(t), horario); }

Decisao decidir(std::string_view marca, bool revisao, bool manualFalhou, std::string_view horario,
                int minutosPassagem) {
  if (marca == store::kOk) return {};
  if (revisao && manualFalhou) return {true, kManual, std::string(kMotivoManual)};
  if (marca == store::kCancelada) return {};
  if (!chegou(minutosPassagem, horario)) return {};
  if (marca.empty()) return {true, kAgendada, {}};
  if (revisao && marca == store::kFalhou) return {true, kAgendada, std::string(kMotivoPendente)};
  return {};
}

void verificar(const base::Context& ctx, const std::shared_ptr<store::DB>& db, bool revisao, const Opcoes& opcoes) {
  if (ctx.done()) return;
  avisarPendentes(ctx, *db);
  if (!livre(*db)) return;
  const base::Result<std::string> pasta = db->Pasta();
  if (!pasta || job::semEspacos(*pasta).empty()) return;  // nothing can be saved yet
  const base::Result<std::vector<store::ConfigLocal>> rotinas = db->ListConfig();
  if (!rotinas) return;

  // One instant decides the whole pass, also for routines looked at after a long run.
  const base::SysTime agora = opcoes.relogio.agora();
  const std::string hoje = base::dayLocal(agora);
  const Passagem passagem{db, secret::Load().value_or(""), *pasta, minutos(agora)};
  const std::set<std::string> manuaisComErro = revisao ? falhasManuais(*db, hoje) : std::set<std::string>{};

  for (const store::ConfigLocal& rotina : *rotinas) {
    if (ctx.done()) return;
    if (!rotina.Ativo) continue;
    const base::Result<std::string> marca = db->AgendaStatus(rotina.Chave, hoje);
    if (!marca) continue;
    const bool manualFalhou = manuaisComErro.contains(job::minusculas(rotina.Chave));
    const Decisao decisao = decidir(*marca, revisao, manualFalhou, rotina.Horario, passagem.minutos);
    if (!decisao.roda) continue;
    if (!livre(*db)) return;  // a run started meanwhile, here or in the other process
    opcoes.executar(ctx, pedido(passagem, rotina, decisao));
  }
}

void Agenda(const base::Context& ctx, const Opcoes& opcoes) {
  if (!platform::HoldAgenda()) return;  // another process of the machine runs the schedule
  const base::Result<std::filesystem::path> caminho = store::DefaultPath();
  if (!caminho) return;
  base::Result<store::DB> aberto = store::Open(*caminho);
  if (!aberto) return;
  const auto db = std::make_shared<store::DB>(std::move(*aberto));

  verificar(ctx, db, true, opcoes);
  const std::unique_ptr<Ticker> ticker = opcoes.relogio.ticker(kPeriodo);
  for (;;) {
    switch (esperar(ctx, *ticker, &detail::canalRevisao())) {
      case Despertar::Canal:
        verificar(ctx, db, true, opcoes);
        break;
      case Despertar::Tick:
        verificar(ctx, db, false, opcoes);
        break;
      case Despertar::Fim:
        db->Close();
        return;
    }
  }
}

}  // namespace velmarin::agent
