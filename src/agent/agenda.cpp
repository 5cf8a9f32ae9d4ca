#include "agent/agenda.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>

#include "agent/heartbeat.h"
#include "base/text.h"
#include "cloud/client.h"
#include "job/detalhe.h"
#include "job/run.h"
#include "platform/agenda.h"
#include "secret/vault.h"
#include "store/db.h"
#include "versao/versao.h"

namespace velmarin::agent {
namespace {

// One look at the routines every half minute.
constexpr std::chrono::seconds kIntervaloPassagem{30};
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

// Writes "agenda: <what>: <error>" to the loop's log.
void registrar(const base::LogSink& log, std::string_view oque, const base::Error& erro) {
  log("agenda: " + std::string(oque) + ": " + erro.text());
}

// No run is going on in this or the other process (an unreadable state counts as one).
bool livre(store::DB& db, const base::LogSink& log) {
  const base::Result<std::string> estado = db.BackupState();
  if (!estado) registrar(log, "ler estado do backup", estado.error());
  return estado && *estado != store::kRunning;
}

// Keys (lower-cased) of the routines whose manual run failed today; empty when unreadable.
std::set<std::string> falhasManuais(store::DB& db, const std::string& hoje, const base::LogSink& log) {
  std::set<std::string> chaves;
  auto lidas = db.ManuaisComErro(hoje);
  if (!lidas) {
    registrar(log, "ler as execuções manuais que falharam hoje", lidas.error());
    return chaves;
  }
  for (const std::string& chave : *lidas) chaves.insert(job::minusculas(chave));
  return chaves;
}

// The saved token; empty when none is saved or it cannot be read (a damaged token file,
// or a machine key that cannot be read), which the runs then report in their own words.
std::string tokenSalvo(const base::LogSink& log) {
  base::Result<std::string> token = secret::Load();
  if (!token) {
    registrar(log, "ler token", token.error());
    return {};
  }
  return std::move(*token);
}

// The stored password in clear; empty when none is stored or it cannot be unprotected.
std::string senhaDe(const store::ConfigLocal& rotina, const base::LogSink& log) {
  if (rotina.Senha.empty()) return {};
  const base::Result<secret::Bytes> plana = secret::Unprotect(rotina.Senha);
  if (!plana) {
    registrar(log, "ler a senha salva da rotina " + rotina.Nome, plana.error());
    return {};
  }
  return std::string(plana->begin(), plana->end());
}

// The portal's id of the routine; empty when the portal copy has none (the run then asks
// for the routine to be saved in the panel) or it cannot be read.
std::string remoteID(store::DB& db, const store::ConfigLocal& rotina, const base::LogSink& log) {
  base::Result<std::string> id = db.RemoteID(rotina.Chave);
  if (id) return std::move(*id);
  if (!base::is(id.error(), store::ErrNoRows)) {
    registrar(log, "ler o id no painel da rotina " + rotina.Nome, id.error());
  }
  return {};
}

// What the pass read once and every run of it shares.
struct Passagem {
  std::shared_ptr<store::DB> db;
  std::string token;
  std::string pasta;  // as stored, untrimmed
  int minutos = 0;    // the pass's minutes of the day
};

job::Request pedido(const Passagem& p, const store::ConfigLocal& rotina, const Decisao& decisao,
                    const base::LogSink& log) {
  job::Request req;
  req.Senha = senhaDe(rotina, log);
  req.RemoteID = remoteID(*p.db, rotina, log);
  req.Cloud = std::make_shared<const cloud::Client>(cloud::New(cloud::PortalURL(), versao::Completa()));
  req.DB = p.db;
  req.Token = p.token;
  req.Pasta = p.pasta;
  req.Rotina = rotina;
  req.Origem = decisao.Origem;
  req.Motivo = decisao.Motivo;
  const std::optional<int> m = minutosHorario(rotina.Horario);
  req.Atraso = decisao.Origem == kAgendada && m && p.minutos >= *m + kMinutosAtraso;
  req.Diario = log;
  return req;
}

}  // namespace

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
  texto = base::trim(texto);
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
  const base::LogSink& log = opcoes.log;
  avisarPendentes(ctx, *db, log);
  if (!livre(*db, log)) return;
  const base::Result<std::string> pasta = db->Pasta();
  if (!pasta) {
    registrar(log, "ler a pasta de destino", pasta.error());
    return;
  }
  if (base::trim(*pasta).empty()) return;  // nothing can be saved yet
  const base::Result<std::vector<store::ConfigLocal>> rotinas = db->ListConfig();
  if (!rotinas) {
    registrar(log, "listar rotinas", rotinas.error());
    return;
  }

  // One instant decides the whole pass, also for routines looked at after a long run.
  const base::SysTime agora = opcoes.relogio.agora();
  const std::string hoje = base::dayLocal(agora);
  const Passagem passagem{db, tokenSalvo(log), *pasta, minutos(agora)};
  const std::set<std::string> manuaisComErro = revisao ? falhasManuais(*db, hoje, log) : std::set<std::string>{};

  for (const store::ConfigLocal& rotina : *rotinas) {
    if (ctx.done()) return;
    if (!rotina.Ativo) continue;
    const base::Result<std::string> marca = db->AgendaStatus(rotina.Chave, hoje);
    if (!marca) {
      registrar(log, "ler a marca de hoje da rotina " + rotina.Nome, marca.error());
      continue;
    }
    const bool manualFalhou = manuaisComErro.contains(job::minusculas(rotina.Chave));
    const Decisao decisao = decidir(*marca, revisao, manualFalhou, rotina.Horario, passagem.minutos);
    if (!decisao.roda) continue;
    if (!livre(*db, log)) return;  // a run started meanwhile, here or in the other process
    opcoes.executar(ctx, pedido(passagem, rotina, decisao, log));
  }
}

void Agenda(const base::Context& ctx, Canal& revisao, const Opcoes& opcoes) {
  if (!platform::HoldAgenda()) {
    opcoes.log("agenda: outro processo desta máquina executa a agenda; este não agenda nada");
    return;
  }
  const base::Result<std::filesystem::path> caminho = store::DefaultPath();
  if (!caminho) {
    registrar(opcoes.log, "banco", caminho.error());
    return;
  }
  base::Result<store::DB> aberto = store::Open(*caminho);
  if (!aberto) {
    registrar(opcoes.log, "abrir banco", aberto.error());
    return;
  }
  const auto db = std::make_shared<store::DB>(std::move(*aberto));

  verificar(ctx, db, true, opcoes);
  const std::unique_ptr<Ticker> ticker = opcoes.relogio.ticker(kIntervaloPassagem);
  for (;;) {
    switch (esperar(ctx, *ticker, &revisao)) {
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
