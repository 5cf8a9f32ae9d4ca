// The destination folder, the local routines, the portal's copy and the day marks.

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace velmarin::store {
namespace {

using testing::StoreTest;

// Routines built here differ only in key, name and password, so any other difference in a
// comparison was set by the test. The default empty password means that none is given.
ConfigLocal rotina(std::string chave, std::string nome, std::vector<std::uint8_t> senha = {}) {
  return ConfigLocal{.Chave = std::move(chave),
                     .Tipo = "banco_dados",
                     .Nome = std::move(nome),
                     .Horario = "22:00",
                     .QuantidadeArquivos = 7,
                     .RetencaoDias = 30,
                     .Ativo = true,
                     .Motor = "firebird",
                     .ConfigJSON = R"({"banco":"C:\\dados\\empresa.fdb"})",
                     .Senha = std::move(senha)};
}

// Keeps the order of the list, so one comparison checks both which routines are there and how they
// are sorted.
std::vector<std::string> keys(const std::vector<ConfigLocal>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.Chave);
  return out;
}

using ConfigTest = StoreTest;

TEST_F(ConfigTest, Pasta) {
  // A folder never set reads as empty text, not as an error.
  EXPECT_EQ(db_.Pasta().value(), "");
  ASSERT_TRUE(db_.SetPasta("D:\\Backups\\Empresa"));
  EXPECT_EQ(db_.Pasta().value(), "D:\\Backups\\Empresa");
  // A folder cleared on screen: an empty text, also one that points at no characters.
  ASSERT_TRUE(db_.SetPasta(std::string_view{}));
  // A null text pointer handed to SQLite is stored as NULL, so the empty view has to be turned
  // into real empty text on the way.
  EXPECT_EQ(db_.Pasta().value(), "");
}

TEST_F(ConfigTest, SaveReplacesTheListAndRenumbers) {
  ASSERT_TRUE(db_.SaveConfig({rotina("B", "Banco B"), rotina("C", "Banco C")}));
  ConfigLocal b = rotina("B", "Banco B renomeado");
  b.Ordem = 9;  // the position in the list wins
  b.Ativo = false;
  b.Motor = "postgres";
  // The new list has no C, so that row is deleted, while A is inserted and B is updated in place
  // of its old values.
  ASSERT_TRUE(db_.SaveConfig({rotina("A", "Banco A"), b}));

  auto list = db_.ListConfig();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(keys(*list), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*list)[0], [] {
    ConfigLocal a = rotina("A", "Banco A");
    a.Ordem = 0;
    return a;
  }());
  // The 9 set above is ignored: A is at index 0 and B at index 1, and those positions are what is
  // stored.
  b.Ordem = 1;
  EXPECT_EQ((*list)[1], b);
  // This stamp is in UTC, unlike the day marks and run times, which carry the -03:00 offset.
  EXPECT_TRUE(raw_.text("SELECT atualizado_em FROM rotina_local WHERE chave = 'A'").ends_with("Z"));
}

TEST_F(ConfigTest, SaveKeysAreExactAndCaseSensitive) {
  ASSERT_TRUE(
      db_.SaveConfig({rotina("abc", "x"), rotina("ABC", "y"), rotina("a'); DROP TABLE rotina_local; --", "z")}));
  // Here "abc" is the routine left out. A comparison that ignored case would take it for "ABC" and
  // keep it, and a key pasted into the SQL text would break the statement or drop the table.
  ASSERT_TRUE(db_.SaveConfig({rotina("ABC", "y"), rotina("a'); DROP TABLE rotina_local; --", "z")}));
  EXPECT_EQ(keys(db_.ListConfig().value()), (std::vector<std::string>{"ABC", "a'); DROP TABLE rotina_local; --"}));
}

TEST_F(ConfigTest, SaveEmptyListDeletesEverything) {
  ASSERT_TRUE(db_.SaveConfig({rotina("A", "a"), rotina("B", "b")}));
  // An empty list means no routines, not "nothing to change".
  ASSERT_TRUE(db_.SaveConfig({}));
  EXPECT_TRUE(db_.ListConfig().value().empty());
}

TEST_F(ConfigTest, PasswordKeptUnlessANewOneIsGiven) {
  // The zero byte in the middle checks that the password is stored by length and not cut off like
  // a C string.
  const std::vector<std::uint8_t> first = {'V', 'M', 'K', '1', 0, 1, 2};
  const std::vector<std::uint8_t> second = {9, 8, 7};
  struct Step {
    std::vector<std::uint8_t> given;
    std::vector<std::uint8_t> stored;
  };
  // The steps build on each other: nothing stored, then `first` set, then an empty password that
  // keeps `first`, then `second` replacing it. An empty password therefore never clears a stored
  // one.
  const Step steps[] = {{{}, {}}, {first, first}, {{}, first}, {second, second}};
  for (const Step& s : steps) {
    ASSERT_TRUE(db_.SaveConfig({rotina("A", "a", s.given)}));
    EXPECT_EQ(db_.ListConfig().value().at(0).Senha, s.stored);
  }
  EXPECT_EQ(raw_.text("SELECT typeof(senha_dpapi) FROM rotina_local"), "blob");
  // A disappears with this save, so the table's single row is B, and its missing password is
  // stored as NULL, not as an empty blob.
  ASSERT_TRUE(db_.SaveConfig({rotina("B", "b")}));
  EXPECT_EQ(raw_.text("SELECT typeof(senha_dpapi) FROM rotina_local"), "null");
}

// Readers of the detail can rely on finding a JSON object even when none was given.
TEST_F(ConfigTest, EmptyDetailIsStoredAsEmptyObject) {
  ConfigLocal r = rotina("A", "a");
  r.ConfigJSON = "";
  ASSERT_TRUE(db_.SaveConfig({r}));
  EXPECT_EQ(db_.ListConfig().value().at(0).ConfigJSON, "{}");
}

TEST_F(ConfigTest, ListOrderAndActiveFlagAsStored) {
  // Written directly to get values that the tests' own saves do not produce: `ativo` as 2 and -1,
  // and two rows sharing position 0.
  raw_.exec(
      "INSERT INTO rotina_local (chave, tipo, nome, horario, quantidade_arquivos, retencao_dias, ativo, ordem, "
      "atualizado_em) VALUES ('z', 'zip_arquivos', 'Zeta', '01:00', 1, 1, 2, 0, 'x'), "
      "('y', 'zip_arquivos', 'Alfa', '01:00', 1, 1, 0, 1, 'x'), ('x', 'zip_arquivos', 'Beta', '01:00', 1, 1, -1, 0, "
      "'x')");
  auto list = db_.ListConfig().value();
  // Position comes first, which puts Alfa (1) last despite its name. The tie at 0 gives x (Beta)
  // before z (Zeta), the reverse of the order inserted.
  EXPECT_EQ(keys(list), (std::vector<std::string>{"x", "z", "y"}));
  // Any value other than 0 counts as active, so -1 and 2 are true and only y's 0 is false.
  EXPECT_EQ(std::vector<bool>({list[0].Ativo, list[1].Ativo, list[2].Ativo}), std::vector<bool>({true, true, false}));
}

// A failing save leaves every routine as it was: the deletions of the first
// step and the rows written before the failure are undone.
TEST_F(ConfigTest, FailingSaveKeepsTheOldRows) {
  ASSERT_TRUE(db_.SaveConfig({rotina("A", "a"), rotina("B", "b"), rotina("C", "c")}));
  // The trigger refuses one particular name, which lets a save fail part of the way through, after
  // real work has been done.
  raw_.exec(
      "CREATE TRIGGER recusa BEFORE INSERT ON rotina_local WHEN NEW.nome = 'recusado' "
      "BEGIN SELECT RAISE(ABORT, 'recusado pelo teste'); END");
  // Before D is refused, this save has B and C to delete and A to rename, so the checks below need
  // all of it in one transaction.
  auto saved = db_.SaveConfig({rotina("A", "a mudado"), rotina("D", "recusado")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "recusado pelo teste");
  auto list = db_.ListConfig().value();
  EXPECT_EQ(keys(list), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(list[0].Nome, "a");
}

TEST_F(ConfigTest, PortalCopyReplacedAndLookedUp) {
  RotinaLocal a{.Chave = "A",
                .Tipo = "banco_dados",
                .RemoteID = "r-a",
                .Nome = "a",
                .Horario = "22:00",
                .QuantidadeArquivos = 3,
                .RetencaoDias = 10,
                .Ativo = true};
  // Only key and remote id change, so B keeps the name "a" that the row check below expects.
  RotinaLocal b = a;
  b.Chave = "B";
  b.RemoteID = "r-b";
  ASSERT_TRUE(db_.ReplaceRotinas({a, b}));
  ASSERT_TRUE(db_.ReplaceRotinas({b}));
  EXPECT_EQ(db_.RemoteID("B").value(), "r-b");
  EXPECT_EQ(raw_.text("SELECT chave || '|' || tipo || '|' || nome || '|' || horario || '|' || quantidade_arquivos "
                      "|| '|' || retencao_dias || '|' || ativo FROM rotina_remota"),
            "B|banco_dados|a|22:00|3|10|1");
  // "A" went with the second replacement, "b" differs from "B" in case, and the empty key was
  // never stored. Each gives ErrNoRows, so callers can tell an unknown routine from a database
  // failure.
  for (const char* absent : {"A", "b", ""}) {
    auto id = db_.RemoteID(absent);
    ASSERT_FALSE(id) << absent;
    EXPECT_TRUE(base::is(id.error(), ErrNoRows));
  }
}

TEST_F(ConfigTest, FailingReplaceKeepsThePortalCopy) {
  RotinaLocal a{.Chave = "A", .RemoteID = "r-a"};
  ASSERT_TRUE(db_.ReplaceRotinas({a}));
  RotinaLocal dup{.Chave = "B", .RemoteID = "r-b"};
  // The second copy of the same routine breaks a constraint after the old rows were cleared and
  // the first copy written, so both of those have to be undone.
  auto replaced = db_.ReplaceRotinas({dup, dup});
  ASSERT_FALSE(replaced);
  // The code compared is SQLite's primary result code, not one of its extended constraint codes.
  EXPECT_EQ(base::as<SqliteError>(replaced.error())->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(db_.RemoteID("A").value(), "r-a");
  EXPECT_FALSE(db_.RemoteID("B"));
}

TEST_F(ConfigTest, DayMarks) {
  ASSERT_TRUE(db_.MarcarDia("A", "2026-10-14", "falhou"));
  // Overwrites A's earlier mark, since a routine has one row here. Asking for the earlier day then
  // gives the same empty status as a day never marked.
  ASSERT_TRUE(db_.MarcarDia("A", "2026-10-15", "ok"));
  ASSERT_TRUE(db_.MarcarDia("B", "2026-10-15", "cancelada"));
  struct Case {
    const char* chave;
    const char* dia;
    const char* status;
  };
  const Case cases[] = {
      {"A", "2026-10-15", "ok"}, {"A", "2026-10-14", ""},  // only the latest mark is kept
      {"A", "2026-10-16", ""},   {"B", "2026-10-15", "cancelada"}, {"C", "2026-10-15", ""},
  };
  for (const Case& c : cases) {
    auto status = db_.AgendaStatus(c.chave, c.dia);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, c.status) << c.chave << " " << c.dia;
  }
  // No day is needed in the condition, because A has a single row left.
  const std::string em = raw_.text("SELECT executado_em FROM rotina_agenda WHERE chave = 'A'");
  EXPECT_TRUE(base::parseRFC3339(em).has_value()) << em;
  EXPECT_TRUE(em.ends_with("-03:00")) << em;
}

// An empty status would read as "no mark for that day", so a failed read must come back as an
// error and not as empty text.
TEST_F(ConfigTest, DayMarkReadFailureIsReturned) {
  raw_.exec("DROP TABLE rotina_agenda");
  auto status = db_.AgendaStatus("A", "2026-10-15");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "no such table: rotina_agenda");
}

}  // namespace
}  // namespace velmarin::store
