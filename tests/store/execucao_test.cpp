// Run history and log lines: start and pruning, cancellation, the pending
// portal notices, listing, reading and deleting runs, and the repeat rule.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "store/json.h"
#include "store_fixture.h"

namespace velmarin::store {
namespace {

using testing::StoreTest;
using namespace std::chrono_literals;

// Just the columns the tests vary. The name is derived from the key, and error, end and cancel
// flag stay at the table's defaults.
struct StoredRun {
  std::string id;
  std::string chave;
  std::string origem;
  std::string status;
  std::string inicio;
};

class ExecucaoTest : public StoreTest {
 protected:
  // Writes runs directly, in one transaction, as earlier runs would have left them.
  void insertRuns(const std::vector<StoredRun>& runs) {
    std::string sql = "BEGIN;";
    for (const StoredRun& r : runs) {
      // Values are pasted into the SQL without escaping, so test data must not contain a single
      // quote.
      sql += "INSERT INTO execucao_local (id, chave, nome, origem, status, inicio) VALUES ('" + r.id + "', '" +
             r.chave + "', 'Rotina " + r.chave + "', '" + r.origem + "', '" + r.status + "', '" + r.inicio + "');";
    }
    raw_.exec(sql + "COMMIT;");
  }

  // The lines are numbered from 1 and share one time, so their order can come only from the order
  // of insertion.
  void insertLines(const std::string& id, int count) {
    std::string sql = "BEGIN;";
    for (int i = 1; i <= count; ++i) {
      sql += "INSERT INTO execucao_log (execucao_id, hora, texto) VALUES ('" + id + "', '10:00:00', 'linha " +
             std::to_string(i) + "');";
    }
    raw_.exec(sql + "COMMIT;");
  }

  // Packs status, error, whether an end time is set, and the cancel flag into one text. A fresh
  // run reads "em_andamento||0|0". The end is reduced to 1 or 0 because its exact time is not
  // predictable.
  std::string row(const std::string& id) {
    return raw_.text(
        "SELECT status || '|' || erro || '|' || (fim <> '') || '|' || cancelar FROM execucao_local "
        "WHERE id = '" +
        id + "'");
  }
};

std::string localAt(base::SysTime t) { return base::rfc3339Local(t); }

TEST_F(ExecucaoTest, StartFillsDefaults) {
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(db_.IniciarExecucao({.ID = "e1", .Chave = "A", .Nome = "Banco", .Origem = "manual"}));
  // A status and start time that are given are kept, but error and end are dropped, since a run
  // that is just starting can have neither.
  ASSERT_TRUE(db_.IniciarExecucao({.ID = "e2",
                                   .Chave = "A",
                                   .Nome = "Banco",
                                   .Origem = "agendada",
                                   .Status = "ok",
                                   .Erro = "ignorado",
                                   .Inicio = "2026-10-15T10:00:00-03:00",
                                   .Fim = "ignorado"}));
  auto [e1, lines] = db_.Execucao("e1").value();
  EXPECT_EQ(e1.Status, "em_andamento");
  EXPECT_TRUE(e1.Inicio.ends_with("-03:00")) << e1.Inicio;
  auto started = base::parseRFC3339(e1.Inicio);
  ASSERT_TRUE(started);
  // Stored times have whole seconds, so `before` is rounded down as well: a start at 10:00:00.7 is
  // stored as 10:00:00 and would otherwise seem to precede it.
  EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), *started);
  EXPECT_TRUE(lines.empty());
  // The expected run leaves Erro and Fim out, so equality proves that both "ignorado" texts were
  // discarded.
  EXPECT_EQ(db_.Execucao("e2").value().first, (Execucao{.ID = "e2",
                                                        .Chave = "A",
                                                        .Nome = "Banco",
                                                        .Origem = "agendada",
                                                        .Status = "ok",
                                                        .Inicio = "2026-10-15T10:00:00-03:00"}));
  EXPECT_EQ(row("e1"), "em_andamento||0|0");

  // A repeated id is refused by the table and does not overwrite the earlier run.
  auto dup = db_.IniciarExecucao({.ID = "e1", .Chave = "A", .Nome = "Banco", .Origem = "manual"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(base::as<SqliteError>(dup.error())->code, SQLITE_CONSTRAINT);
}

TEST_F(ExecucaoTest, StartPrunesRunsOlderThanNinetyDays) {
  const auto now = std::chrono::system_clock::now();
  // 90 days of 86,400 seconds are 7,776,000. The store reads the clock again later, so the runs
  // are placed 60 seconds to either side to leave room for the time the test takes.
  const auto cut = now - std::chrono::seconds(7'776'000);
  insertRuns(
      {{"velho", "A", "agendada", "ok", localAt(cut - 60s)}, {"recente", "A", "agendada", "ok", localAt(cut + 60s)}});
  insertLines("velho", 3);
  insertLines("recente", 2);

  // Pruning has no call of its own here: starting a run is what triggers it.
  ASSERT_TRUE(db_.IniciarExecucao({.ID = "novo", .Chave = "A", .Nome = "a", .Origem = "manual"}));
  EXPECT_EQ(raw_.column("SELECT id FROM execucao_local ORDER BY inicio"),
            (std::vector<std::string>{"recente", "novo"}));
  EXPECT_EQ(raw_.column("SELECT DISTINCT execucao_id FROM execucao_log"), (std::vector<std::string>{"recente"}));
}

TEST_F(ExecucaoTest, PruneByCutOff) {
  insertRuns({{"a", "A", "manual", "ok", "2026-07-01T10:00:00-03:00"},
              {"b", "A", "manual", "ok", "2026-07-01T10:00:01-03:00"}});
  insertLines("a", 2);
  // 13:00:01Z is the same instant as b's 10:00:01-03:00. Only runs strictly older go, so a, one
  // second earlier, is deleted and b stays. Comparing the texts without converting the offset
  // would delete both.
  ASSERT_TRUE(db_.limparExecucoes(*base::parseRFC3339("2026-07-01T13:00:01Z")));
  EXPECT_EQ(raw_.column("SELECT id FROM execucao_local"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(raw_.integer("SELECT COUNT(*) FROM execucao_log"), 0);
}

// A failed start does not mean that no run was stored: the row is written before the pruning and
// stays when the pruning fails.
TEST_F(ExecucaoTest, PruneFailureIsReportedAfterTheInsert) {
  raw_.exec("DROP TABLE execucao_log");
  auto started = db_.IniciarExecucao({.ID = "e1", .Chave = "A", .Nome = "a", .Origem = "manual"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "no such table: execucao_log");
  EXPECT_EQ(raw_.integer("SELECT COUNT(*) FROM execucao_local WHERE id = 'e1'"), 1);
}

TEST_F(ExecucaoTest, ListLimitsAndOrder) {
  std::vector<StoredRun> runs;
  const auto base = *base::parseRFC3339("2026-01-01T00:00:00Z");
  // One run a minute, so e0 is the oldest and e599 the newest; even numbers belong to A and odd
  // ones to B.
  for (int i = 0; i < 600; ++i) {
    runs.push_back(
        {"e" + std::to_string(i), i % 2 ? "B" : "A", "agendada", "ok", localAt(base + std::chrono::minutes(i))});
  }
  insertRuns(runs);

  struct Case {
    int limite;
    std::size_t rows;
  };
  // Limits from 1 to 500 are used as given and anything else falls back to 50. So 501 gives 50
  // rows, not 500.
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{501, 50}, Case{500, 500}, Case{1, 1}, Case{37, 37}}) {
    auto list = db_.ListExecucoes("", c.limite);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), c.rows) << c.limite;
    EXPECT_EQ(list->front().ID, "e599") << c.limite;
    // Newest first, the last of n rows is e(600 - n): 50 rows end at e550 and 500 rows at e100.
    EXPECT_EQ(list->back().ID, "e" + std::to_string(600 - c.rows)) << c.limite;
  }

  auto onlyA = db_.ListExecucoes("A", 500).value();
  // Half of the 600 runs are A's, and 300 is under the limit, so the list runs from e598 down to
  // e0.
  ASSERT_EQ(onlyA.size(), 300u);
  EXPECT_EQ(onlyA.front().ID, "e598");
  EXPECT_EQ(onlyA.back().ID, "e0");
  EXPECT_TRUE(std::all_of(onlyA.begin(), onlyA.end(), [](const Execucao& e) { return e.Chave == "A"; }));
  // Keys match by exact case, and a key without runs gives an empty list, not an error.
  EXPECT_TRUE(db_.ListExecucoes("a", 500).value().empty());
  EXPECT_TRUE(db_.ListExecucoes("C", 500).value().empty());
}

TEST_F(ExecucaoTest, ReadRunWithItsLastThreeHundredLines) {
  insertRuns({{"e1", "A", "manual", "ok", "2026-10-15T10:00:00-03:00"},
              {"e2", "A", "manual", "ok", "2026-10-15T11:00:00-03:00"}});
  insertLines("e1", 1000);
  insertLines("e2", 5);

  auto read = db_.Execucao("e1");
  ASSERT_TRUE(read) << read.error().text();
  const auto& lines = read->second;
  ASSERT_EQ(lines.size(), 300u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Of 1000 lines the last 300 are kept, 701 to 1000, and they come back oldest first although
    // the newest are the ones selected.
    ASSERT_EQ(lines[i].Texto, "linha " + std::to_string(701 + i));
  }
  EXPECT_EQ(lines[0].Hora, "10:00:00");
  // The limit applies to one run's own lines, so the 1000 lines of e1 do not crowd out these five.
  EXPECT_EQ(db_.Execucao("e2").value().second.size(), 5u);

  auto missing = db_.Execucao("nenhuma");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNoRows));
}

TEST_F(ExecucaoTest, RunIsReturnedWithTheErrorWhenItsLinesCannotBeRead) {
  insertRuns({{"e1", "A", "manual", "ok", "2026-10-15T10:00:00-03:00"}});
  raw_.exec("DROP TABLE execucao_log");
  auto read = db_.Execucao("e1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "no such table: execucao_log");
  // The error carries the run that was already read, so a caller can still show the record when
  // its log is unreadable. Code that wraps this error has to keep that value reachable.
  const auto* run = base::as<Execucao>(read.error());
  ASSERT_NE(run, nullptr) << "the run's record is lost";
  EXPECT_EQ(run->ID, "e1");
  EXPECT_EQ(run->Status, "ok");
  EXPECT_EQ(run->Inicio, "2026-10-15T10:00:00-03:00");
}

TEST_F(ExecucaoTest, LinesAppendedInOrderAllOrNone) {
  ASSERT_TRUE(db_.IniciarExecucao({.ID = "e1", .Chave = "A", .Nome = "a", .Origem = "manual"}));
  ASSERT_TRUE(db_.LogExecucao("e1", "10:00:00", "um"));
  // An empty batch succeeds and writes nothing, so callers need not check for it.
  ASSERT_TRUE(db_.LogExecucoes("e1", std::vector<LinhaLog>{}));
  // Two lines share the same second, so sorting by time alone would not fix their order.
  const std::vector<LinhaLog> lote{{"10:00:01", "dois"}, {"10:00:01", "três"}, {"10:00:02", "quatro"}};
  ASSERT_TRUE(db_.LogExecucoes("e1", lote));

  // A line the store refuses in the middle of a batch leaves none of the batch behind.
  raw_.exec(
      "CREATE TRIGGER recusa BEFORE INSERT ON execucao_log WHEN NEW.texto = 'ruim' "
      "BEGIN SELECT RAISE(ABORT, 'recusada'); END");
  // "cinco" is accepted before "ruim" is refused, so it has to be rolled back with the batch; the
  // earlier batches stay.
  auto falha = db_.LogExecucoes("e1", std::vector<LinhaLog>{{"10:00:03", "cinco"}, {"10:00:03", "ruim"}});
  ASSERT_FALSE(falha);
  EXPECT_EQ(falha.error().text(), "recusada");

  const auto lines = db_.Execucao("e1").value().second;
  EXPECT_EQ(lines, (std::vector<LinhaLog>{
                       {"10:00:00", "um"}, {"10:00:01", "dois"}, {"10:00:01", "três"}, {"10:00:02", "quatro"}}));
}

TEST_F(ExecucaoTest, LogAndFinish) {
  ASSERT_TRUE(db_.IniciarExecucao({.ID = "e1", .Chave = "A", .Nome = "a", .Origem = "manual"}));
  ASSERT_TRUE(db_.LogExecucao("e1", "12:57:51", "Início — Banco (manual)"));
  ASSERT_TRUE(db_.LogExecucao("e1", "12:57:52", "Parte 1 de 2 — 16,0 MB de 20,0 MB"));
  // Finishing sets status, error and end time together, and the log lines already written stay as
  // they are.
  ASSERT_TRUE(db_.FinalizarExecucao("e1", "falhou", "abrir execução no painel: sem rede"));
  auto [e, lines] = db_.Execucao("e1").value();
  EXPECT_EQ(lines, (std::vector<LinhaLog>{{"12:57:51", "Início — Banco (manual)"},
                                          {"12:57:52", "Parte 1 de 2 — 16,0 MB de 20,0 MB"}}));
  EXPECT_EQ(e.Status, "falhou");
  EXPECT_EQ(e.Erro, "abrir execução no painel: sem rede");
  EXPECT_TRUE(base::parseRFC3339(e.Fim).has_value()) << e.Fim;
  EXPECT_TRUE(e.Fim.ends_with("-03:00")) << e.Fim;
}

// The cancellation flag only reaches runs that are still going.
TEST_F(ExecucaoTest, CancellationFlagOnlyOnRunningRuns) {
  const std::pair<const char*, bool> cases[] = {
      {"em_andamento", true}, {"ok", false}, {"falhou", false}, {"cancelada", false}};
  std::vector<StoredRun> runs;
  // The status doubles as the run's id, so the loop below can address each run by its status text.
  for (const auto& [status, _] : cases) runs.push_back({status, "A", "manual", status, "2026-10-15T10:00:00-03:00"});
  insertRuns(runs);
  for (const auto& [status, flagged] : cases) {
    // The request succeeds for finished runs too, without setting anything. A caller that needs to
    // know whether it took effect has to read the flag.
    ASSERT_TRUE(db_.PedirCancelamento(status));
    EXPECT_EQ(db_.CancelamentoPedido(status).value(), flagged) << status;
    // Asking leaves the status alone: a flagged run stays em_andamento until something finishes
    // it.
    EXPECT_EQ(raw_.text(std::string("SELECT status FROM execucao_local WHERE id = '") + status + "'"), status);
  }
  // For an unknown id the request also succeeds, while reading the flag gives ErrNoRows.
  ASSERT_TRUE(db_.PedirCancelamento("nenhuma"));
  auto missing = db_.CancelamentoPedido("nenhuma");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNoRows));
}

TEST_F(ExecucaoTest, ForcedCancelAndInterruptedRuns) {
  insertRuns({{"r1", "A", "manual", "em_andamento", "2026-10-15T10:00:00-03:00"},
              {"r2", "B", "agendada", "em_andamento", "2026-10-15T10:00:00-03:00"},
              {"r3", "C", "agendada", "em_andamento", "2026-10-15T10:00:00-03:00"},
              {"r4", "D", "agendada", "em_andamento", "2026-10-15T10:00:00-03:00"},
              {"f1", "A", "manual", "ok", "2026-10-15T09:00:00-03:00"}});

  ASSERT_TRUE(db_.ForcarCancelada("r1"));
  // f1 has already finished, so the forced cancel succeeds without changing it. Its end flag stays
  // 0 below because it was inserted without an end time.
  ASSERT_TRUE(db_.ForcarCancelada("f1"));
  EXPECT_EQ(row("r1"), "cancelada|cancelada pelo usuário|1|0");
  EXPECT_EQ(row("f1"), "ok||0|0");

  // r4's file reached the portal's catalogue before its process stopped: the run did its work.
  ASSERT_TRUE(db_.GuardarConfirmacao("r4"));
  // Touches only runs still in progress: r2 and r3 fail, while r4 becomes ok with no error because
  // its confirmation was stored. r1, cancelled above, keeps its own status and reason.
  ASSERT_TRUE(db_.InterromperExecucoes());
  for (const char* id : {"r2", "r3"}) EXPECT_EQ(row(id), "falhou|execução interrompida (serviço ou PC desligado)|1|0");
  EXPECT_EQ(row("r4"), "ok||1|0");
  EXPECT_EQ(row("r1"), "cancelada|cancelada pelo usuário|1|0");
  EXPECT_EQ(row("f1"), "ok||0|0");
}

TEST_F(ExecucaoTest, DeleteOnlyFinishedRunsWithTheirLines) {
  insertRuns({{"rodando", "A", "manual", "em_andamento", "2026-10-15T10:00:00-03:00"},
              {"feita", "A", "manual", "ok", "2026-10-15T09:00:00-03:00"}});
  insertLines("rodando", 2);
  insertLines("feita", 3);

  struct Case {
    const char* id;
    bool deleted;
  };
  // The order matters: "feita" is deleted the first time and is unknown the second. A running run
  // and an unknown id both give false without an error, so the result alone does not tell them
  // apart.
  for (const Case c : {Case{"rodando", false}, Case{"nenhuma", false}, Case{"feita", true}, Case{"feita", false}}) {
    auto r = db_.ExcluirExecucao(c.id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.deleted) << c.id;
  }
  EXPECT_EQ(raw_.column("SELECT id FROM execucao_local"), (std::vector<std::string>{"rodando"}));
  // The log lines have to go with their run, or they would remain under an id that no longer
  // exists.
  EXPECT_EQ(raw_.column("SELECT DISTINCT execucao_id FROM execucao_log"), (std::vector<std::string>{"rodando"}));
}

TEST_F(ExecucaoTest, PendingPortalNotices) {
  insertRuns({{"b", "A", "manual", "em_andamento", "2026-10-15T10:00:00-03:00"},
              {"a", "A", "manual", "em_andamento", "2026-10-15T11:00:00-03:00"},
              {"c", "A", "manual", "em_andamento", "2026-10-15T12:00:00-03:00"},
              {"d", "A", "manual", "em_andamento", "2026-10-15T13:00:00-03:00"}});
  ASSERT_TRUE(db_.GuardarRemoto("b", "px-b", ""));
  ASSERT_TRUE(db_.GuardarRemoto("a", "px-a", ""));
  // A second call for the same run overwrites the first, here adding the file id once it is known.
  ASSERT_TRUE(db_.GuardarRemoto("a", "px-a", "arq-a"));
  ASSERT_TRUE(db_.GuardarRemoto("c", "px-c", "arq-c"));
  ASSERT_TRUE(db_.GuardarConfirmacao("c"));
  EXPECT_TRUE(db_.RemotosPendentes().value().empty());  // still running

  ASSERT_TRUE(db_.FinalizarExecucao("b", "falhou", "sem rede"));
  ASSERT_TRUE(db_.FinalizarExecucao("a", "cancelada", "cancelada pelo usuário"));
  ASSERT_TRUE(db_.FinalizarExecucao("c", "ok", ""));
  // d finishes like the others but has no remote id, so there is nothing to tell the portal and it
  // stays off the list.
  ASSERT_TRUE(db_.FinalizarExecucao("d", "ok", ""));  // never reached the portal
  // The order is b, a, c, which follows the start times and not the ids. Each entry ends with
  // whether a confirmation was stored, true only for c.
  EXPECT_EQ(db_.RemotosPendentes().value(),
            (std::vector<RemotoPendente>{{"b", "px-b", "", "falhou", "sem rede", false},
                                         {"a", "px-a", "arq-a", "cancelada", "cancelada pelo usuário", false},
                                         {"c", "px-c", "arq-c", "ok", "", true}}));

  // Clears the remote ids, which is what takes the run off the list. The run itself stays in the
  // history.
  ASSERT_TRUE(db_.RemotoConcluido("a"));
  EXPECT_EQ(raw_.text("SELECT remoto_id || '|' || remoto_arquivo FROM execucao_local WHERE id = 'a'"), "|");
  auto left = db_.RemotosPendentes().value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, "b");
  EXPECT_EQ(left[1].ID, "c");
}

// One scenario of the repeat rule: the stored runs, and the keys of the routines that should be
// offered again.
struct RepeatCase {
  const char* name;
  std::vector<StoredRun> runs;
  std::vector<std::string> keys;
};

class ManuaisComErroTest : public ExecucaoTest, public ::testing::WithParamInterface<RepeatCase> {};

// A routine is returned when its latest manual run of the day failed and no run of any origin has
// succeeded since. A later failure does not remove it, but a later manual run that succeeded or is
// still going does.
TEST_P(ManuaisComErroTest, KeysOfFailedManualRuns) {
  insertRuns(GetParam().runs);
  auto keys = db_.ManuaisComErro("2026-10-15");
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(*keys, GetParam().keys);
}

// Takes the hour as "10:00" and adds seconds and offset, giving "T10:00:00-03:00". The default day
// is the one the test asks about, so a scenario names a day only to fall outside it.
StoredRun run(const char* id, const char* chave, const char* origem, const char* status, const char* hora,
              const char* dia = "2026-10-15") {
  return {id, chave, origem, status, std::string(dia) + "T" + hora + ":00-03:00"};
}

// The names become part of the test names, where GoogleTest accepts no blanks or punctuation. In
// SecondManualFailedToo the 11:00 success covers the 10:00 failure but not the one at 12:00, so A
// is returned.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ManuaisComErroTest,
    ::testing::Values(
        RepeatCase{"LaterScheduledSuccess",
                   {run("1", "A", "manual", "falhou", "10:00"), run("2", "A", "agendada", "ok", "11:00")},
                   {}},
        RepeatCase{"SecondManualFailedToo",
                   {run("1", "A", "manual", "falhou", "10:00"), run("2", "A", "agendada", "ok", "11:00"),
                    run("3", "A", "manual", "falhou", "12:00")},
                   {"A"}},
        RepeatCase{"LaterScheduledFailure",
                   {run("1", "A", "manual", "falhou", "10:00"), run("2", "A", "agendada", "falhou", "11:00")},
                   {"A"}},
        RepeatCase{"LatestManualSucceeded",
                   {run("1", "A", "manual", "falhou", "10:00"), run("2", "A", "manual", "ok", "11:00")},
                   {}},
        RepeatCase{"LatestManualStillRunning",
                   {run("1", "A", "manual", "falhou", "10:00"), run("2", "A", "manual", "em_andamento", "11:00")},
                   {}},
        RepeatCase{"SuccessBeforeTheFailure",
                   {run("1", "A", "agendada", "ok", "09:00"), run("2", "A", "manual", "falhou", "10:00")},
                   {"A"}},
        RepeatCase{"FailedOnAnotherDay", {run("1", "A", "manual", "falhou", "10:00", "2026-10-14")}, {}},
        RepeatCase{"ScheduledOrCancelledOnly",
                   {run("1", "A", "agendada", "falhou", "10:00"), run("2", "B", "manual", "cancelada", "10:00")},
                   {}},
        RepeatCase{"EachRoutineOnItsOwn",
                   {run("1", "A", "manual", "falhou", "10:00"), run("2", "B", "manual", "falhou", "10:30"),
                    run("3", "B", "agendada", "ok", "11:00"), run("4", "C", "manual", "falhou", "12:00")},
                   {"A", "C"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecucaoJSON, LeavesOutEmptyErrorAndEnd) {
  Execucao running{.ID = "e1",
                   .Chave = "A",
                   .Nome = "Banco",
                   .Origem = "manual",
                   .Status = "em_andamento",
                   .Inicio = "2026-10-15T12:57:51-03:00"};
  // ordered_json writes keys in the order they were added, so this text comparison also fixes the
  // field order. An unfinished run has no "erro" or "fim" key at all, not empty ones.
  EXPECT_EQ(nlohmann::ordered_json(running).dump(),
            R"({"id":"e1","chave":"A","nome":"Banco","origem":"manual","status":"em_andamento",)"
            R"("inicio":"2026-10-15T12:57:51-03:00"})");
  Execucao failed = running;
  failed.Status = "falhou";
  failed.Erro = "sem rede";
  failed.Fim = "2026-10-15T12:58:00-03:00";
  // When present, the error sits between status and start, and the end time comes last.
  EXPECT_EQ(nlohmann::ordered_json(failed).dump(),
            R"({"id":"e1","chave":"A","nome":"Banco","origem":"manual","status":"falhou","erro":"sem rede",)"
            R"("inicio":"2026-10-15T12:57:51-03:00","fim":"2026-10-15T12:58:00-03:00"})");
  // The dash and the accent appear as they are, because dump escapes non-ASCII text only when
  // asked to.
  EXPECT_EQ(nlohmann::ordered_json(LinhaLog{"12:57:51", "Fim — concluído"}).dump(),
            R"({"hora":"12:57:51","texto":"Fim — concluído"})");
}

}  // namespace
}  // namespace velmarin::store
