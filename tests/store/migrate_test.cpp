// Opening a store: a new file, files left by older versions of the schema,
// an up-to-date file, and files the migrations cannot bring forward.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/path.h"
#include "raw_db.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::store {
namespace {

using testing::RawDB;
namespace fs = std::filesystem;

// Each column as "name|type|notnull|default|pk", in table order.
const std::map<std::string, std::vector<std::string>> kSchema = {
    {"schema_info", {"version|INTEGER|1|-|0", "updated_at|DATETIME|1|-|0"}},
    {"backup_state", {"id|INTEGER|0|-|1", "state|TEXT|1|-|0", "message|TEXT|1|''|0", "updated_at|DATETIME|1|-|0"}},
    {"config_maquina", {"id|INTEGER|0|-|1", "pasta|TEXT|1|''|0"}},
    {"rotina_local",
     {"chave|TEXT|0|-|1", "tipo|TEXT|1|-|0", "nome|TEXT|1|-|0", "horario|TEXT|1|-|0",
      "quantidade_arquivos|INTEGER|1|-|0", "retencao_dias|INTEGER|1|-|0", "ativo|INTEGER|1|-|0", "motor|TEXT|1|''|0",
      "config_json|TEXT|1|'{}'|0", "senha_dpapi|BLOB|0|-|0", "ordem|INTEGER|1|0|0", "atualizado_em|TEXT|1|-|0"}},
    {"rotina_remota",
     {"chave|TEXT|0|-|1", "remote_id|TEXT|1|-|0", "tipo|TEXT|1|-|0", "nome|TEXT|1|-|0", "horario|TEXT|1|-|0",
      "quantidade_arquivos|INTEGER|1|-|0", "retencao_dias|INTEGER|1|-|0", "ativo|INTEGER|1|-|0"}},
    {"rotina_agenda", {"chave|TEXT|0|-|1", "dia|TEXT|1|-|0", "status|TEXT|1|-|0", "executado_em|TEXT|1|-|0"}},
    {"execucao_local",
     {"id|TEXT|0|-|1", "chave|TEXT|1|-|0", "nome|TEXT|1|-|0", "origem|TEXT|1|-|0", "status|TEXT|1|-|0",
      "erro|TEXT|1|''|0", "inicio|TEXT|1|-|0", "fim|TEXT|1|''|0", "cancelar|INTEGER|1|0|0", "remoto_id|TEXT|1|''|0",
      "remoto_arquivo|TEXT|1|''|0", "confirmado|INTEGER|1|0|0"}},
    {"execucao_log", {"id|INTEGER|0|-|1", "execucao_id|TEXT|1|-|0", "hora|TEXT|1|-|0", "texto|TEXT|1|-|0"}},
};

// Index name -> its columns in order.
const std::map<std::string, std::vector<std::string>> kIndexes = {
    {"idx_execucao_local_inicio", {"inicio"}},
    {"idx_execucao_log_exec", {"execucao_id", "id"}},
};

// Works in three passes over kSchema and kIndexes. The column and index passes show whatever is
// missing or different; the table list at the end also catches a table that should not be there.
// The checks are EXPECTs, so one wrong table does not hide the others.
void expectFinalSchema(RawDB& raw) {
  for (const auto& [table, columns] : kSchema) {
    EXPECT_EQ(raw.column("SELECT name || '|' || type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, '-') || '|' "
                         "|| pk FROM pragma_table_info('" +
                         table + "')"),
              columns)
        << table;
  }
  for (const auto& [index, columns] : kIndexes) {
    EXPECT_EQ(raw.column("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno"), columns) << index;
  }
  // A std::map is walked in key order, which for these lowercase names matches ORDER BY name, so
  // the two lists compare without sorting. SQLite adds sqlite_sequence by itself for the
  // AUTOINCREMENT key of execucao_log, so the query leaves it out.
  std::vector<std::string> tables;
  for (const auto& entry : kSchema) tables.push_back(entry.first);
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
                       "ORDER BY name"),
            tables);
}

// Version 2 and 3 of the schema: the backup state and the first form of the portal copy.
constexpr const char* kSchemaV3 = R"sql(
CREATE TABLE schema_info (version INTEGER NOT NULL, updated_at DATETIME NOT NULL);
CREATE TABLE backup_state (id INTEGER PRIMARY KEY CHECK (id = 1), state TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '', updated_at DATETIME NOT NULL);
INSERT INTO backup_state VALUES (1, 'error', 'token inválido', '2025-01-01T00:00:00Z');
CREATE TABLE rotina_remota (tipo TEXT PRIMARY KEY, remote_id TEXT NOT NULL, nome TEXT NOT NULL,
  horario TEXT NOT NULL, quantidade_arquivos INTEGER NOT NULL, retencao_dias INTEGER NOT NULL, ativo INTEGER NOT NULL);
INSERT INTO rotina_remota VALUES ('banco_dados', 'r-1', 'Banco', '22:00', 7, 30, 1);
INSERT INTO schema_info VALUES (2, '2025-01-01T00:00:00Z'), (3, '2025-01-01T00:00:00Z');
)sql";

// Version 6: every table, the runs without their cancellation and portal columns.
constexpr const char* kSchemaV6 = R"sql(
CREATE TABLE schema_info (version INTEGER NOT NULL, updated_at DATETIME NOT NULL);
CREATE TABLE backup_state (id INTEGER PRIMARY KEY CHECK (id = 1), state TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '', updated_at DATETIME NOT NULL);
INSERT INTO backup_state VALUES (1, 'idle', '', '2025-01-01T00:00:00Z');
CREATE TABLE rotina_remota (chave TEXT PRIMARY KEY, remote_id TEXT NOT NULL, tipo TEXT NOT NULL, nome TEXT NOT NULL,
  horario TEXT NOT NULL, quantidade_arquivos INTEGER NOT NULL, retencao_dias INTEGER NOT NULL, ativo INTEGER NOT NULL);
CREATE TABLE rotina_local (chave TEXT PRIMARY KEY, tipo TEXT NOT NULL, nome TEXT NOT NULL, horario TEXT NOT NULL,
  quantidade_arquivos INTEGER NOT NULL, retencao_dias INTEGER NOT NULL, ativo INTEGER NOT NULL,
  motor TEXT NOT NULL DEFAULT '', config_json TEXT NOT NULL DEFAULT '{}', senha_dpapi BLOB,
  ordem INTEGER NOT NULL DEFAULT 0, atualizado_em TEXT NOT NULL);
CREATE TABLE config_maquina (id INTEGER PRIMARY KEY CHECK (id = 1), pasta TEXT NOT NULL DEFAULT '');
INSERT INTO config_maquina VALUES (1, 'D:\Backups');
CREATE TABLE rotina_agenda (chave TEXT PRIMARY KEY, dia TEXT NOT NULL, status TEXT NOT NULL,
  executado_em TEXT NOT NULL);
CREATE TABLE execucao_local (id TEXT PRIMARY KEY, chave TEXT NOT NULL, nome TEXT NOT NULL, origem TEXT NOT NULL,
  status TEXT NOT NULL, erro TEXT NOT NULL DEFAULT '', inicio TEXT NOT NULL, fim TEXT NOT NULL DEFAULT '');
CREATE INDEX idx_execucao_local_inicio ON execucao_local (inicio);
CREATE TABLE execucao_log (id INTEGER PRIMARY KEY AUTOINCREMENT, execucao_id TEXT NOT NULL, hora TEXT NOT NULL,
  texto TEXT NOT NULL);
CREATE INDEX idx_execucao_log_exec ON execucao_log (execucao_id, id);
INSERT INTO execucao_local (id, chave, nome, origem, status, erro, inicio, fim)
  VALUES ('e1', 'k1', 'Banco', 'agendada', 'falhou', 'sem rede', '2025-01-01T22:00:00-03:00',
          '2025-01-01T22:01:00-03:00');
INSERT INTO schema_info VALUES (2, '2025-01-01T00:00:00Z'), (3, '2025-01-01T00:00:00Z'),
  (4, '2025-01-01T00:00:00Z'), (5, '2025-01-01T00:00:00Z'), (6, '2025-01-01T00:00:00Z');
)sql";

// The numbering starts at 2; no row for version 1 is expected. The values are text because
// RawDB::column is compared as strings.
const std::vector<std::string> kAllVersions = {"2", "3", "4", "5", "6", "7", "8", "9"};

// Each test gets its own folder, and no database exists at path_ until the test calls seed or
// Open.
class MigrateTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initializer uses it.
  testkit::TempDir dir_;
  fs::path path_ = dir_ / "velmarin_backup.db";

  // Can be called more than once: a later script runs on top of what the earlier ones left, which
  // is how the failure tests damage a seeded file.
  void seed(const char* sql) {
    RawDB raw(path_);
    raw.exec(sql);
  }
};

TEST_F(MigrateTest, NewFileInMissingFolderReachesLastVersion) {
  // Neither "a" nor "b" exists yet, so opening has to create two levels of folders.
  const fs::path path = dir_ / "a" / "b" / "velmarin_backup.db";
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(db->Path(), path.string());
  for (const fs::path& folder : {dir_ / "a", dir_ / "a" / "b"}) {
    // The comparison is exact, so a folder with more or fewer rights than 0755 fails; it is made
    // only where permission bits mean something.
    if (testkit::hasPermissionBits()) {
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755)) << folder;
    }
  }

  RawDB raw(path);
  expectFinalSchema(raw);
  EXPECT_EQ(raw.column("SELECT version FROM schema_info ORDER BY version"), kAllVersions);
  // One distinct value over the eight version rows means that all steps of one opening record the
  // same time. It also makes LIMIT 1 below enough to check the format.
  EXPECT_EQ(raw.integer("SELECT COUNT(DISTINCT updated_at) FROM schema_info"), 1);
  EXPECT_TRUE(raw.text("SELECT updated_at FROM schema_info LIMIT 1").ends_with("Z"));
  // The message is empty, so the text ends with a bare separator.
  EXPECT_EQ(raw.text("SELECT id || '|' || state || '|' || message FROM backup_state"), "1|idle|");
  EXPECT_EQ(raw.text("SELECT id || '|' || pasta FROM config_maquina"), "1|");
  // The single rows stay single.
  EXPECT_EQ(raw.tryExec("INSERT INTO backup_state VALUES (2, 'idle', '', 'x')"), SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.tryExec("INSERT INTO config_maquina VALUES (2, '')"), SQLITE_CONSTRAINT);
}

// The data folder may sit under a folder whose name is not ASCII: the file lands under that
// very name, and the store reports it as UTF-8.
TEST_F(MigrateTest, FolderNamedWithAccents) {
  const fs::path path = dir_.path() / platform::fromUtf8("Cópias — ação") / "velmarin_backup.db";
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().text();
  // The name on disk, as the standard library spells it from UTF-8.
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / fs::path(u8"Cópias — ação") / "velmarin_backup.db"));
  // make_preferred turns the slash into the platform's own separator, so the same expectation
  // holds on Windows and elsewhere.
  EXPECT_TRUE(db->Path().ends_with("Cópias — ação" + fs::path("/").make_preferred().string() + "velmarin_backup.db"))
      << db->Path();
  RawDB raw(path);
  expectFinalSchema(raw);
}

// In the seed rotina_remota is keyed by tipo and has no chave column, while the final form is
// keyed by chave.
TEST_F(MigrateTest, VersionThreeRecreatesThePortalCopy) {
  seed(kSchemaV3);
  ASSERT_TRUE(Open(path_));

  RawDB raw(path_);
  expectFinalSchema(raw);
  // The seeded 'banco_dados' row is not carried over to the new form of the table.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM rotina_remota"), 0);
  EXPECT_EQ(raw.column("SELECT version FROM schema_info ORDER BY version"), kAllVersions);
  // The seeded time survives, so a version already recorded is not written again.
  EXPECT_EQ(raw.text("SELECT updated_at FROM schema_info WHERE version = 3"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(raw.text("SELECT state || '|' || message FROM backup_state"), "error|token inválido");
  EXPECT_EQ(raw.text("SELECT id || '|' || pasta FROM config_maquina"), "1|");
}

TEST_F(MigrateTest, VersionSixAddsRunColumnsWithDefaults) {
  seed(kSchemaV6);
  ASSERT_TRUE(Open(path_));

  RawDB raw(path_);
  expectFinalSchema(raw);
  EXPECT_EQ(raw.column("SELECT version FROM schema_info ORDER BY version"), kAllVersions);
  // The row existed before the new columns, so it shows their defaults: cancelar 0, two empty
  // remoto fields and confirmado 0 give "0|||0" after the old status and error. A NULL in any of
  // them would turn the whole text into NULL.
  EXPECT_EQ(raw.text("SELECT status || '|' || erro || '|' || cancelar || '|' || remoto_id || '|' || remoto_arquivo "
                     "|| '|' || confirmado FROM execucao_local WHERE id = 'e1'"),
            "falhou|sem rede|0|||0");
  // The seed is a raw string, so its single backslash is the one written here as an escaped pair.
  EXPECT_EQ(raw.text("SELECT pasta FROM config_maquina"), "D:\\Backups");
}

// The file-change counter in the header moves with every committed write.
std::string changeCounter(const fs::path& path) {
  // The counter takes bytes 24 to 27 of the header. They are returned undecoded, since callers
  // only compare them for equality.
  std::ifstream in(path, std::ios::binary);
  std::string header(28, '\0');
  in.read(header.data(), 28);
  return header.substr(24, 4);
}

TEST_F(MigrateTest, UpToDateFileIsLeftUntouched) {
  ASSERT_TRUE(Open(path_));
  const std::string before = changeCounter(path_);
  std::vector<std::string> versions;
  {
    // The inner scope ends this handle before the store is opened again.
    RawDB raw(path_);
    // Rowid order also reveals rows that were deleted and inserted again, even if their contents
    // were the same.
    versions = raw.column("SELECT version || updated_at FROM schema_info ORDER BY rowid");
  }

  auto again = Open(path_);
  ASSERT_TRUE(again) << again.error().text();
  // Closed before the counter is read, so that a write made while closing would count as well.
  again->Close();
  EXPECT_EQ(changeCounter(path_), before);
  RawDB raw(path_);
  EXPECT_EQ(raw.column("SELECT version || updated_at FROM schema_info ORDER BY rowid"), versions);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct BrokenCase {
  const char* name;
  const char* seed;
  const char* extra;  // damage applied over the seed
  const char* error;
  // Equal to the last version of the seed, 3 or 6, in every case.
  std::int64_t versionAfter;
};

// MigrateTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MigrateBrokenTest : public MigrateTest, public ::testing::WithParamInterface<BrokenCase> {};

// A step that cannot complete is reported with its prefix and leaves the file
// as it was, so the next opening retries it from the start.
TEST_P(MigrateBrokenTest, FailsWithStepTextAndKeepsVersion) {
  const BrokenCase& c = GetParam();
  seed(c.seed);
  seed(c.extra);
  auto db = Open(path_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), c.error);

  RawDB raw(path_);
  // Steps that succeeded earlier in the same opening must be undone too. In ConfirmedColumnExists
  // the failing column comes after cancelar and the remoto columns in the table, yet the highest
  // version is still 6.
  EXPECT_EQ(raw.integer("SELECT MAX(version) FROM schema_info"), c.versionAfter);
}

// Each damage creates in advance a table or column that one step wants to add, so SQLite refuses
// that step. The expected error is the step's prefix followed by SQLite's own message.
INSTANTIATE_TEST_SUITE_P(Steps, MigrateBrokenTest,
                         ::testing::Values(BrokenCase{"LocalRoutinesExist", kSchemaV3, "CREATE TABLE rotina_local (x)",
                                                      "criar rotina_local: table rotina_local already exists", 3},
                                           BrokenCase{"CancelColumnExists", kSchemaV6,
                                                      "ALTER TABLE execucao_local ADD COLUMN cancelar INTEGER",
                                                      "adicionar cancelar: duplicate column name: cancelar", 6},
                                           BrokenCase{"RemoteColumnExists", kSchemaV6,
                                                      "ALTER TABLE execucao_local ADD COLUMN remoto_arquivo TEXT",
                                                      "adicionar coluna remota: duplicate column name: remoto_arquivo",
                                                      6},
                                           BrokenCase{"ConfirmedColumnExists", kSchemaV6,
                                                      "ALTER TABLE execucao_local ADD COLUMN confirmado INTEGER",
                                                      "adicionar confirmado: duplicate column name: confirmado", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Complements the version check of LocalRoutinesExist: the data must survive the failure as well.
// A successful opening of the same seed empties rotina_remota.
TEST_F(MigrateTest, LocalRoutinesFailureKeepsFirstPortalCopy) {
  seed(kSchemaV3);
  seed("CREATE TABLE rotina_local (x)");
  ASSERT_FALSE(Open(path_));
  RawDB raw(path_);
  // tipo and remote_id come from the seeded row, so finding them shows that the old table is still
  // in place with its contents.
  EXPECT_EQ(raw.text("SELECT tipo || '|' || remote_id FROM rotina_remota"), "banco_dados|r-1");
}

TEST_F(MigrateTest, FileThatIsNotADatabase) {
  // The file must not be empty, because SQLite takes an empty file for a new database.
  testkit::writeFile(path_, std::string(4096, 'x'));
  auto db = Open(path_);
  ASSERT_FALSE(db);
  // SQLite reads the header only when the file is first used, not when it is opened, so the error
  // carries the prefix of the first schema step.
  EXPECT_EQ(db.error().text(), "criar schema_info: file is not a database");
}

TEST_F(MigrateTest, FolderThatCannotBeCreated) {
  // A plain file stands where a folder is needed, so nothing can be created below it.
  testkit::writeFile(dir_ / "arquivo", "x");
  auto db = Open(dir_ / "arquivo" / "sub" / "velmarin_backup.db");
  ASSERT_FALSE(db);
  // The message names the path that blocks the creation, not the deeper "sub" folder that was
  // asked for.
  EXPECT_EQ(db.error().text(), "criar pasta do banco: " + (dir_ / "arquivo").string() + ": File exists");
}

}  // namespace
}  // namespace velmarin::store
