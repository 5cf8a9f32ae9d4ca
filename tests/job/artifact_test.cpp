// Archive production and names: the routine detail's decoding rules, the name
// forms, and gerar end to end for file routines and, against the database
// servers started by scripts/db-servers.sh, for database routines.

#include "job/artifact.h"
#include "job/zip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gerar_fixture.h"
#include "leitura.h"
#include "platform/system.h"
#include "relatorio.h"
#include "shell.h"
#include "testkit/testkit.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testshell::executar;

// 14:05 on 15 October 2026, local time.
base::SysTime quinzeDeOutubro() {
  // The year counts from 1900 and the month from 0, so 9 is October. The -1 lets mktime work out
  // whether daylight saving time applies.
  std::tm t{};
  t.tm_year = 2026 - 1900, t.tm_mon = 9, t.tm_mday = 15, t.tm_hour = 14, t.tm_min = 5, t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(LerDetalhe, DecodesEveryKeyAndIgnoresUnknownOnes) {
  // The text covers three leniencies: the unknown key "extra", an item without "tipo", and a null
  // in place of an item.
  auto d = lerDetalhe(R"({"servidor":" db1 ","porta":5433,"caminho_banco":"C:\\Dados\\E.FDB","banco":"vendas",
    "usuario":"ana","gbak":"/opt/gbak","pg_dump":"/usr/bin/pg_dump","extra":{"x":[1]},
    "itens":[{"tipo":"pasta","caminho":"/srv/a"},{"caminho":"/srv/b.txt"},null]})");
  ASSERT_TRUE(d) << d.error().text();
  // Decoding keeps the spaces; blank values are dealt with later by or_.
  EXPECT_EQ(d->servidor, " db1 ");
  EXPECT_EQ(d->porta, 5433);
  EXPECT_EQ(d->caminho_banco, "C:\\Dados\\E.FDB");
  EXPECT_EQ(d->banco, "vendas");
  EXPECT_EQ(d->usuario, "ana");
  EXPECT_EQ(d->gbak, "/opt/gbak");
  EXPECT_EQ(d->pg_dump, "/usr/bin/pg_dump");
  ASSERT_EQ(d->itens.size(), 3u);
  EXPECT_EQ(d->itens[0].tipo, "pasta");
  EXPECT_EQ(d->itens[0].caminho, "/srv/a");
  EXPECT_EQ(d->itens[1].tipo, "");
  EXPECT_EQ(d->itens[1].caminho, "/srv/b.txt");
  // A null entry is not dropped: it keeps its place as an item with empty fields.
  EXPECT_EQ(d->itens[2].caminho, "");
}

TEST(LerDetalhe, MissingKeysAndNullsGiveEmptyValues) {
  // A key set to null counts as missing. The resulting port 0 is one of the values that orInt
  // replaces by its default.
  for (const char* json : {"{}", R"({"servidor":null,"porta":null,"itens":null})"}) {
    auto d = lerDetalhe(json);
    ASSERT_TRUE(d) << json;
    EXPECT_EQ(d->servidor, "");
    EXPECT_EQ(d->porta, 0);
    EXPECT_THAT(d->itens, IsEmpty());
  }
}

TEST(LerDetalhe, WrongShapesAreAnInvalidConfiguration) {
  // A null is fine as a value but not as the whole document. The port must be written as a plain
  // integer: 1e3 is refused although it equals 1000, and 99999999999 does not fit in 32 bits. Text
  // after the closing brace is an error too. The cases share one message, so the user never sees
  // parser details.
  for (const char* json : {"", "nada", "null", "[]", R"("texto")", R"({"servidor":1})", R"({"porta":"3050"})",
                           R"({"porta":3050.5})", R"({"porta":1e3})", R"({"porta":99999999999})", R"({"usuario":true})",
                           R"({"itens":{}})", R"({"itens":["/srv/a"]})", R"({"itens":[{"tipo":1,"caminho":"/a"}]})",
                           R"({"itens":[{"caminho":["/a"]}]})", R"({"banco":"x"} sobra)"}) {
    auto d = lerDetalhe(json);
    ASSERT_FALSE(d) << json;
    EXPECT_EQ(d.error().text(), "configuração da rotina inválida") << json;
  }
}

TEST(ConnectionDefaults, BlankTextsAndNonPositiveNumbersTakeTheDefault) {
  EXPECT_EQ(or_("", "localhost"), "localhost");
  EXPECT_EQ(or_(" \t ", "localhost"), "localhost");
  EXPECT_EQ(or_(" db1 ", "localhost"), " db1 ") << "a non-blank value passes untrimmed";
  // Zero and below count as not set, and 1 is the smallest number kept.
  EXPECT_EQ(orInt(0, 3050), 3050);
  EXPECT_EQ(orInt(-1, 5432), 5432);
  EXPECT_EQ(orInt(1, 5432), 1);
}

TEST(Slug, ReplacesEachRunOutsideTheSetByOneCharacter) {
  struct caso {
    const char* texto;
    char c;
    const char* slug;
  };
  // Letters become lower case, and "á" in UTF-8 is two bytes outside the set, yet one run, so it
  // gives a single "-". Hyphens belong to the set: in "a - b" each space is replaced separately
  // around the kept hyphen, giving "a---b". Only the replacement character is trimmed from the
  // ends, so "__x__" becomes "x" while "-_Nota.Fiscal_-" keeps its outer hyphens. If nothing is
  // left, the result is "backup".
  for (const auto& k : std::vector<caso>{{"Backup Diário", '-', "backup-di-rio"},
                                         {"  Contábil / Fiscal  ", '-', "cont-bil-fiscal"},
                                         {"***", '-', "backup"},
                                         {"", '_', "backup"},
                                         {"ÁÉÍ", '-', "backup"},
                                         {"Vendas 2024", '_', "vendas_2024"},
                                         {"vendas.2024", '_', "vendas.2024"},
                                         {"a - b", '-', "a---b"},
                                         {"-_Nota.Fiscal_-", '_', "-_nota.fiscal_-"},
                                         {"__x__", '_', "x"}}) {
    EXPECT_EQ(slug(k.texto, k.c), k.slug) << k.texto;
  }
}

TEST(NomesDeArquivo, ArchiveAndDumpNamesFollowRoutineAndTime) {
  const auto agora = quinzeDeOutubro();
  struct rotinaCaso {
    const char* tipo;
    const char* motor;
    const char* nome;
    const char* arquivo;
  };
  // The engine matters only for database routines: the second case names postgres and still gets
  // ".zip". 14:05 appears as "1405", and a name without usable characters falls back to "backup".
  for (const auto& k : std::vector<rotinaCaso>{
           {"zip_arquivos", "", "Backup Diário", "backup-di-rio-2026-10-15-1405.zip"},
           {"zip_arquivos", "postgres", "***", "backup-2026-10-15-1405.zip"},
           {"banco_dados", "postgres", "Vendas", "vendas-2026-10-15-1405.backup"},
           {"banco_dados", "firebird", "Vendas", "vendas-2026-10-15-1405.fbk"},
       }) {
    store::ConfigLocal r;
    r.Tipo = k.tipo, r.Motor = k.motor, r.Nome = k.nome;
    EXPECT_EQ(nomeArquivo(r, agora), k.arquivo) << k.nome;
  }

  struct dumpCaso {
    const char* motor;
    detalhe d;
    const char* dump;
  };
  // Postgres takes the database name; the other engines, the empty one included, take the last
  // part of the path without its last extension. Both kinds of slash separate folders, so
  // "C:\base.v2/dados" gives "dados" and the dot in the folder does not count. An empty path gives
  // the fallback "backup", followed by the fixed "_backup_". Dump names carry the date but no
  // time.
  for (const auto& k : std::vector<dumpCaso>{
           {"postgres", {.banco = "Vendas 2024"}, "vendas_2024_backup_20261015.dump"},
           {"firebird", {.caminho_banco = "C:\\Dados\\EMPRESA.FDB"}, "empresa_backup_20261015.fbk"},
           {"firebird", {.caminho_banco = "C:\\Dados\\vendas.2024.fdb"}, "vendas.2024_backup_20261015.fbk"},
           {"", {.caminho_banco = "/srv/firebird/semext"}, "semext_backup_20261015.fbk"},
           {"firebird", {.caminho_banco = "C:\\base.v2/dados"}, "dados_backup_20261015.fbk"},
           {"firebird", {}, "backup_backup_20261015.fbk"},
       }) {
    const std::string_view ext = std::string_view(k.motor) == "postgres" ? ".dump" : ".fbk";
    EXPECT_EQ(nomeDump(baseDump(k.d, k.motor), ext, agora), k.dump);
  }
}

TEST_F(GerarTest, FileRoutinePacksItsItemsUnderTheRoutineName) {
  fs::create_directories(dir / "Empresa" / "sub");
  testkit::writeFile(dir / "Empresa" / "sub" / "a.txt", "a");
  testkit::writeFile(dir / "nota.txt", "n");
  Request req;
  req.Rotina.Tipo = "zip_arquivos";
  req.Rotina.Nome = "Backup Diário";
  detalhe d;
  // The file comes before the folder, and both the report and the archive must keep this order.
  d.itens = {{"arquivo", (dir / "nota.txt").string()}, {"pasta", (dir / "Empresa").string()}};

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  // This run uses the real clock, so the date and time are checked by their form only.
  EXPECT_TRUE(std::regex_match(a->nome, std::regex(R"(backup-di-rio-\d{4}-\d{2}-\d{2}-\d{4}\.zip)"))) << a->nome;
  EXPECT_EQ(a->caminho, destino / a->nome);
  // The full list is compared: the archive's path is reported before packing begins, then one line
  // follows per packed file.
  EXPECT_THAT(rel.linhas(), ElementsAre("Arquivo local: " + a->caminho.string(), "Compactado nota.txt",
                                        "Compactado Empresa/sub/a.txt"));
  // Entries from a folder start with that folder's own name, without the path above it.
  EXPECT_THAT(testleitura::nomes(testleitura::listar(a->caminho)), ElementsAre("nota.txt", "Empresa/sub/a.txt"));
  testleitura::esperarIntegro(a->caminho);
}

TEST_F(GerarTest, FileRoutineWithoutItemsFails) {
  Request req;
  req.Rotina.Tipo = "zip_arquivos";
  req.Rotina.Nome = "Vazia";
  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, detalhe{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "a rotina de zip não tem arquivos");
  // The refusal comes before the first report line and before anything is created in the
  // destination.
  EXPECT_THAT(rel.linhas(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(destino));
}

TEST_F(GerarTest, FailedDumpLeavesNoArchiveAndNoTemporaryFolder) {
  Request req;
  req.Rotina.Tipo = "banco_dados";
  req.Rotina.Motor = "firebird";
  detalhe d;
  d.caminho_banco = "/srv/EMPRESA.FDB";
  // No program exists at this path, so the dump fails without a database server.
  d.gbak = (dir / "sem-gbak" / "gbak").string();

  // The folder's rights while it exists: the dump inside is for this account only.
  std::optional<fs::perms> direitos;
  // The reporter is called while gerar is at work, the only time the temporary folder can be
  // looked at. The first rights seen are kept, and the line is passed on to the fixture's reporter
  // before the folder is looked up.
  const Reporter reportar = [&](const std::string& l) {
    rel.reporter()(l);
    if (auto p = pastaTemporaria(); p && !direitos) direitos = fs::status(*p).permissions();
  };
  auto a = gerar(base::Context::Background(), destino, reportar, req, d);
  ASSERT_FALSE(a);
  if (testkit::hasPermissionBits()) {
    EXPECT_EQ(direitos, fs::perms::owner_all);
  }
  const auto pasta = pastaTemporaria();
  // The folder's path is still known after the run, so its removal can be checked by name.
  ASSERT_TRUE(pasta);
  EXPECT_EQ(pasta->parent_path(), temp);
  EXPECT_TRUE(pasta->filename().string().starts_with("velmarin-backup-"));
  EXPECT_FALSE(fs::exists(*pasta));
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_TRUE(fs::is_empty(destino));
}

TEST_F(GerarTest, DatabaseRoutineRemovesTheTemporaryArchivesOfItsDumpOnly) {
  // A database routine's archive is named after its dump, here "empresa" from EMPRESA.FDB, and the
  // routine's own name stays empty. Only the file with both this base and the six-character suffix
  // may go; the finished archive and the other base must stay.
  testkit::writeFile(destino / "empresa_backup_20261014.zip.Q1w2E3", "restos");
  testkit::writeFile(destino / "empresa_backup_20261014.zip", "arquivo de ontem");
  testkit::writeFile(destino / "outra_backup_20261014.zip.Q1w2E3", "de outra rotina");
  Request req;
  req.Rotina.Tipo = "banco_dados";
  req.Rotina.Motor = "firebird";
  detalhe d;
  d.caminho_banco = "/srv/EMPRESA.FDB";
  d.gbak = (dir / "sem-gbak" / "gbak").string();
  // The dump fails here, and the leftovers must be gone all the same: removing them does not
  // depend on a successful run.
  ASSERT_FALSE(gerar(base::Context::Background(), destino, rel.reporter(), req, d));
  EXPECT_FALSE(fs::exists(destino / "empresa_backup_20261014.zip.Q1w2E3"));
  EXPECT_EQ(testkit::readFile(destino / "empresa_backup_20261014.zip"), "arquivo de ontem");
  EXPECT_EQ(testkit::readFile(destino / "outra_backup_20261014.zip.Q1w2E3"), "de outra rotina");
}

TEST_F(GerarTest, TemporaryFolderThatCannotBeCreatedIsTheSystemError) {
  const fs::path semPasta = dir / "nao-existe";
  // The temporary folder is to be made inside a folder that does not exist, so creating it fails
  // before any dump starts.
  testkit::ScopedEnv outro{kVariavelTemp, semPasta.string()};
  Request req;
  req.Rotina.Tipo = "banco_dados";
  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, detalhe{});
  ASSERT_FALSE(a);
  // The name ends in random characters or may do so, so only the part up to the fixed prefix is
  // compared.
  EXPECT_THAT(a.error().text(), HasSubstr("mkdir " + (semPasta / "velmarin-backup-").string()));
  EXPECT_THAT(a.error().text(), HasSubstr(": no such file or directory"));
}

// The database servers' coordinates from scripts/db-servers.sh; a missing one
// fails the test instead of skipping it.
std::string servidor(const char* nome) {
  const char* v = std::getenv(nome);
  if (v == nullptr || *v == '\0') {
    // ADD_FAILURE does not leave the calling test, so one run names all the variables that are
    // missing there.
    ADD_FAILURE() << nome << " is not set: start the servers with scripts/db-servers.sh start <dir>";
    return {};
  }
  return v;
}

// The database servers, and pg_dump and gbak, are Linux programs started beside the tests.
constexpr const char* kServidoresNoLinux = "the database servers and their dump tools run on Linux only";

TEST_F(GerarTest, PostgresRoutineZipsTheDumpAlone) {
  if (platform::kWindows) GTEST_SKIP() << kServidoresNoLinux;
  Request req;
  req.Rotina.Tipo = "banco_dados";
  req.Rotina.Motor = "postgres";
  req.Senha = servidor("VELMARIN_TEST_PG_PASSWORD");
  detalhe d;
  d.servidor = servidor("VELMARIN_TEST_PG_HOST");
  d.porta = std::atoi(servidor("VELMARIN_TEST_PG_PORT").c_str());
  d.banco = servidor("VELMARIN_TEST_PG_DB");
  d.usuario = servidor("VELMARIN_TEST_PG_USER");
  const std::string bin = servidor("VELMARIN_TEST_PG_BIN");
  d.pg_dump = bin + "/pg_dump";
  // Stops the test here if a variable was missing, before gerar is called with empty coordinates.
  ASSERT_FALSE(HasFailure());

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  const std::string dump = nomeDump(d.banco, ".dump");
  EXPECT_EQ(a->nome, nomeDump(d.banco, ".zip"));
  EXPECT_EQ(a->caminho, destino / a->nome);
  EXPECT_THAT(testleitura::nomes(testleitura::listar(a->caminho)), ElementsAre(dump));
  // Checked with ASSERT because the next line counts back from the end. The lines before the last
  // two come from other steps, so their number is left open.
  ASSERT_GE(rel.linhas().size(), 3u);
  EXPECT_EQ(rel.linhas()[rel.linhas().size() - 2], "Compactando o dump em " + a->nome);
  EXPECT_EQ(rel.linhas().back(), "Compactado " + dump);
  const auto pasta = pastaTemporaria();
  ASSERT_TRUE(pasta);
  // A successful run removes its temporary folder too, and with it the uncompressed dump.
  EXPECT_FALSE(fs::exists(*pasta));

  // The archived dump is a complete pg_dump archive of the fixture table.
  const fs::path extraido = dir / "extraido";
  ASSERT_EQ(executar("unzip -q '" + a->caminho.string() + "' -d '" + extraido.string() + "'").status, 0);
  // With --list, pg_restore prints the archive's table of contents and needs no server, so this
  // checks the dump without restoring it.
  const auto lista = executar(bin + "/pg_restore --list '" + (extraido / dump).string() + "'");
  EXPECT_EQ(lista.status, 0) << lista.texto;
  EXPECT_THAT(lista.texto, HasSubstr("TABLE DATA public " + servidor("VELMARIN_TEST_PG_TABLE")));
}

TEST_F(GerarTest, FirebirdRoutineZipsTheDumpAlone) {
  if (platform::kWindows) GTEST_SKIP() << kServidoresNoLinux;
  Request req;
  req.Rotina.Tipo = "banco_dados";
  req.Rotina.Motor = "firebird";
  req.Senha = servidor("VELMARIN_TEST_FB_PASSWORD");
  detalhe d;
  d.servidor = servidor("VELMARIN_TEST_FB_HOST");
  d.porta = std::atoi(servidor("VELMARIN_TEST_FB_PORT").c_str());
  // For Firebird the database is given as a path, and the dump's name comes from its last part
  // through baseDump.
  d.caminho_banco = servidor("VELMARIN_TEST_FB_DB");
  d.usuario = servidor("VELMARIN_TEST_FB_USER");
  d.gbak = servidor("VELMARIN_TEST_FB_GBAK");
  ASSERT_FALSE(HasFailure());

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  const std::string dump = nomeDump(baseDump(d, "firebird"), ".fbk");
  EXPECT_EQ(a->nome, nomeDump(baseDump(d, "firebird"), ".zip"));
  // The archive holds the dump as its only entry, with no folder in front of the name.
  EXPECT_THAT(testleitura::nomes(testleitura::listar(a->caminho)), ElementsAre(dump));
  EXPECT_EQ(rel.linhas().back(), "Compactado " + dump);
  const auto pasta = pastaTemporaria();
  ASSERT_TRUE(pasta);
  EXPECT_FALSE(fs::exists(*pasta));
  // The Firebird dump is not opened with gbak here; the check is on the archive around it.
  testleitura::esperarIntegro(a->caminho);
}

}  // namespace
}  // namespace velmarin::job
