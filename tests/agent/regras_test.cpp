// The due check as the pure rules it is: the decision table, times of day, minutes of the
// day, and the pieces of time the loops wait on.

#include <gtest/gtest.h>

#include <thread>

#include "agent/agenda.h"
#include "agent/relogio.h"
#include "fixture.h"

namespace velmarin::agent {
namespace {

using testing::hoje;

struct Caso {
  const char* nome;
  const char* marca;
  bool revisao;
  bool manualFalhou;
  const char* horario;
  int minutosPassagem;
  Decisao esperada;
};

const Decisao kNao{};
const Decisao kAgendada{true, "agendada", ""};
const Decisao kRepeteManual{true, "manual", std::string(kMotivoManual)};
const Decisao kRepetePendente{true, "agendada", std::string(kMotivoPendente)};

constexpr int k0830 = 8 * 60 + 30;
constexpr int k0759 = 7 * 60 + 59;
constexpr int k0800 = 8 * 60;

const Caso kCasos[] = {
    // 1: a run that ended well today stops everything, also a manual repeat.
    {"ok", "ok", false, false, "08:00", k0830, kNao},
    {"ok mesmo com manual falha", "ok", true, true, "08:00", k0830, kNao},
    // 2: a failed manual run is repeated on review passes, whatever the mark and the time.
    {"manual falhou", "", true, true, "23:00", k0830, kRepeteManual},
    {"manual falhou sobre falhou", "falhou", true, true, "08:00", k0830, kRepeteManual},
    {"manual falhou sobre cancelada", "cancelada", true, true, "08:00", k0830, kRepeteManual},
    {"manual falhou com horário inválido", "", true, true, "24:00", k0830, kRepeteManual},
    {"manual falhou em passagem do relógio", "", false, true, "23:00", k0830, kNao},
    // 3: cancelled today stays quiet.
    {"cancelada", "cancelada", true, false, "08:00", k0830, kNao},
    {"cancelada no relógio", "cancelada", false, false, "08:00", k0830, kNao},
    // 4: before its time, or with a time that is not one.
    {"antes do horário", "", false, false, "08:00", k0759, kNao},
    {"falhou antes do horário", "falhou", true, false, "08:00", k0759, kNao},
    {"horário inválido", "", true, false, "8:5", k0830, kNao},
    {"horário vazio", "", false, false, "", k0830, kNao},
    // 5: due and not run today.
    {"na hora exata", "", false, false, "08:00", k0800, kAgendada},
    {"depois da hora", "", false, false, "08:00", k0830, kAgendada},
    {"depois da hora em revisão", "", true, false, "08:00", k0830, kAgendada},
    {"manual falhou mas sem marca no relógio", "", false, true, "08:00", k0830, kAgendada},
    // 6: a failed scheduled run is repeated on review passes only.
    {"falhou em revisão", "falhou", true, false, "08:00", k0830, kRepetePendente},
    // 7: everything else.
    {"falhou no relógio", "falhou", false, false, "08:00", k0830, kNao},
    {"marca desconhecida", "adiada", true, false, "08:00", k0830, kNao},
};

TEST(Decidir, CadaLinhaDaTabela) {
  for (const Caso& c : kCasos) {
    EXPECT_EQ(decidir(c.marca, c.revisao, c.manualFalhou, c.horario, c.minutosPassagem), c.esperada) << c.nome;
  }
}

TEST(MinutosHorario, AceitaSoHoraDeUmOuDoisDigitosEMinutoDeDois) {
  const std::pair<const char*, std::optional<int>> casos[] = {
      {"8:05", 8 * 60 + 5},
      {"08:00", 480},
      {"0:00", 0},
      {"23:59", 23 * 60 + 59},
      {" \t08:30\n", 510},
      {"08:5", std::nullopt},
      {"24:00", std::nullopt},
      {"08:60", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0800", std::nullopt},
      {"008:00", std::nullopt},
      {"08:000", std::nullopt},
      {"08:00:00", std::nullopt},
      {":30", std::nullopt},
      {"08:", std::nullopt},
      {"+8:00", std::nullopt},
      {"-1:00", std::nullopt},
      {"8:3a", std::nullopt},
      {"８:00", std::nullopt},  // a full-width digit is no digit
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(minutosHorario(texto), esperado) << '"' << texto << '"';
}

TEST(DeveRodar, ComparaMinutosInteirosDoDiaLocal) {
  EXPECT_FALSE(DeveRodar(hoje(7, 59, 59), "08:00"));
  EXPECT_TRUE(DeveRodar(hoje(8, 0, 0), "08:00"));
  EXPECT_TRUE(DeveRodar(hoje(8, 0, 59), "8:00"));
  EXPECT_TRUE(DeveRodar(hoje(23, 59), "0:00"));
  EXPECT_FALSE(DeveRodar(hoje(0, 0), "0:01"));
  EXPECT_FALSE(DeveRodar(hoje(23, 59), "24:00"));
}

TEST(Minutos, UsaAHoraLocal) {
  EXPECT_EQ(minutos(hoje(14, 5, 59)), 14 * 60 + 5);
  EXPECT_EQ(minutos(hoje(0, 0, 0)), 0);
  // 23:30 UTC is 20:30 in the tests' zone (UTC-3).
  EXPECT_EQ(minutos(base::parseRFC3339("2026-10-15T23:30:00Z").value()), 20 * 60 + 30);
}

TEST(Canal, GuardaUmPedidoSoENuncaBloqueia) {
  Canal canal;
  EXPECT_TRUE(canal.enviar());
  EXPECT_FALSE(canal.enviar());
  EXPECT_FALSE(canal.enviar());
  EXPECT_TRUE(canal.receber());
  EXPECT_FALSE(canal.receber());
}

TEST(Esperar, OFimGanhaDoCanalQueGanhaDoTick) {
  testing::TickerManual manual;
  auto ticker = manual.relogio(hoje(8, 0)).ticker(std::chrono::seconds(30));
  Canal canal;
  const base::Context vivo = base::Context::Background();

  manual.tick();
  ASSERT_TRUE(canal.enviar());
  EXPECT_EQ(esperar(vivo, *ticker, &canal), Despertar::Canal);
  EXPECT_EQ(esperar(vivo, *ticker, &canal), Despertar::Tick);

  const base::Context fim = base::Context::Background().withCancel();
  fim.cancel();
  manual.tick();
  ASSERT_TRUE(canal.enviar());
  EXPECT_EQ(esperar(fim, *ticker, &canal), Despertar::Fim);
}

TEST(Esperar, AcordaComOFimDoContextoEnquantoEspera) {
  testing::TickerManual manual;
  auto ticker = manual.relogio(hoje(8, 0)).ticker(std::chrono::seconds(300));
  const base::Context ctx = base::Context::Background().withCancel();
  std::jthread cancelar([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.cancel();
  });
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(esperar(ctx, *ticker, nullptr), Despertar::Fim);
  // Far below the ticker's 300 s, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(60));
}

TEST(TickerSistema, TicaAposUmPeriodoEJuntaOsPerdidos) {
  auto ticker = tickerSistema(std::chrono::seconds(1));
  EXPECT_FALSE(ticker->tomar());
  // Two periods and a half pass while the loop is busy: one tick waits, not two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(ticker->tomar());
  EXPECT_FALSE(ticker->tomar());
  // Ticking goes on.
  EXPECT_TRUE(testkit::waitFor([&] { return ticker->tomar(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velmarin::agent
