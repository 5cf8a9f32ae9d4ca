// Archive production and names: the routine detail's decoding rules, the name
// forms, and gerar end to end for file routines and, against the database
// servers started by scripts/db-servers.sh, for database routines.

#include "job/artifact.h"
#include "job/zip.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relatorio.h"
#include "shell.h"
#include "testkit/testkit.h"
#include "zip/leitores.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testshell::executar;

// 14:05 on 15 October 2026, local time.
base::SysTime quinzeDeOutubro() {
  std::tm t{};
  t.tm_year = 2026 - 1900, t.tm_mon = 9, t.tm_mday = 15, t.tm_hour = 14, t.tm_min = 5, t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(LerDetalhe, DecodesEveryKeyAndIgnoresUnknownOnes) {
  auto d = lerDetalhe(R"({"servidor":" db1 ","porta":5433,"caminho_banco":"C:\\Dados\\E.FDB","banco":"vendas",
    "usuario":"ana","gbak":"/opt/gbak","pg_dump":"/usr/bin/pg_dump","extra":{"x":[1]},
    "itens":[{"tipo":"pasta","caminho":"/srv/a"},{"caminho":"/srv/b.txt"},null]})");
  ASSERT_TRUE(d) << d.error().text();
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
  EXPECT_EQ(d->itens[2].caminho, "");
}

TEST(LerDetalhe, MissingKeysAndNullsGiveEmptyValues) {
  for (const char* json : {"{}", R"({"servidor":null,"porta":null,"itens":null})"}) {
    auto d = lerDetalhe(json);
    ASSERT_TRUE(d) << json;
    EXPECT_EQ(d->servidor, "");
    EXPECT_EQ(d->porta, 0);
    EXPECT_THAT(d->itens, IsEmpty());
  }
}

TEST(LerDetalhe, WrongShapesAreAnInvalidConfiguration) {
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

// Entry names of an archive, as Python's zipfile reads them.
std::vector<std::string> entradas(const fs::path& arquivo) {
  const auto r = testzip::python("listar " + testzip::aspas(arquivo));
  if (r.status != 0) return {"<zipfile failed: " + r.texto + ">"};
  std::vector<std::string> out;
  std::istringstream linhas(r.texto);
  for (std::string l; std::getline(linhas, l);) {
    if (!l.empty()) out.push_back(nlohmann::json::parse(l)["nome"]);
  }
  return out;
}

class GerarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(destino);
    fs::create_directories(temp);
  }

  // Reported "Pasta temporária: <folder>", or nothing.
  std::optional<fs::path> pastaTemporaria() const {
    for (const auto& l : rel.linhas()) {
      if (l.starts_with("Pasta temporária: ")) return fs::path(l.substr(std::string("Pasta temporária: ").size()));
    }
    return std::nullopt;
  }

  testkit::TempDir dir;
  fs::path destino = dir / "destino";
  fs::path temp = dir / "tmp";
  testkit::ScopedEnv tmpdir{"TMPDIR", temp.string()};
  Relatorio rel;
};

TEST_F(GerarTest, FileRoutinePacksItsItemsUnderTheRoutineName) {
  fs::create_directories(dir / "Empresa" / "sub");
  testkit::writeFile(dir / "Empresa" / "sub" / "a.txt", "a");
  testkit::writeFile(dir / "nota.txt", "n");
  Request req;
  req.Rotina.Tipo = "zip_arquivos";
  req.Rotina.Nome = "Backup Diário";
  detalhe d;
  d.itens = {{"arquivo", (dir / "nota.txt").string()}, {"pasta", (dir / "Empresa").string()}};

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(std::regex_match(a->nome, std::regex(R"(backup-di-rio-\d{4}-\d{2}-\d{2}-\d{4}\.zip)"))) << a->nome;
  EXPECT_EQ(a->caminho, destino / a->nome);
  EXPECT_THAT(rel.linhas(), ElementsAre("Arquivo local: " + a->caminho.string(), "Compactado nota.txt",
                                        "Compactado Empresa/sub/a.txt"));
  EXPECT_THAT(entradas(a->caminho), ElementsAre("nota.txt", "Empresa/sub/a.txt"));
  EXPECT_EQ(executar("unzip -tq '" + a->caminho.string() + "'").status, 0);
}

TEST_F(GerarTest, FileRoutineWithoutItemsFails) {
  Request req;
  req.Rotina.Tipo = "zip_arquivos";
  req.Rotina.Nome = "Vazia";
  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, detalhe{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "a rotina de zip não tem arquivos");
  EXPECT_THAT(rel.linhas(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(destino));
}

TEST_F(GerarTest, FailedDumpLeavesNoArchiveAndNoTemporaryFolder) {
  Request req;
  req.Rotina.Tipo = "banco_dados";
  req.Rotina.Motor = "firebird";
  detalhe d;
  d.caminho_banco = "/srv/EMPRESA.FDB";
  d.gbak = (dir / "sem-gbak" / "gbak").string();

  // The folder's rights while it exists: the dump inside is for this account only.
  std::optional<fs::perms> direitos;
  const Reporter reportar = [&](const std::string& l) {
    rel.reporter()(l);
    if (auto p = pastaTemporaria(); p && !direitos) direitos = fs::status(*p).permissions();
  };
  auto a = gerar(base::Context::Background(), destino, reportar, req, d);
  ASSERT_FALSE(a);
  EXPECT_EQ(direitos, fs::perms::owner_all);
  const auto pasta = pastaTemporaria();
  ASSERT_TRUE(pasta);
  EXPECT_EQ(pasta->parent_path(), temp);
  EXPECT_TRUE(pasta->filename().string().starts_with("velmarin-backup-"));
  EXPECT_FALSE(fs::exists(*pasta));
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_TRUE(fs::is_empty(destino));
}

// Starts packing `itens` into `arquivo` in a child process and kills it once
// the temporary archive holds data; returns that temporary file.
fs::path temporarioDeUmProcessoMorto(const fs::path& arquivo, const std::vector<zipItem>& itens) {
  int canal[2];
  if (::pipe(canal) != 0) return {};
  const pid_t filho = ::fork();
  if (filho == 0) {
    ::close(canal[0]);
    OpcoesZip opcoes;
    opcoes.aoGravar = [&](const fs::path& temp, std::uint64_t) {
      const std::string nome = temp.string() + "\n";
      (void)!::write(canal[1], nome.data(), nome.size());
      for (;;) ::pause();  // killed here, in the middle of the archive
    };
    (void)zipItens(
        base::Context::Background(), arquivo, itens, [](const std::string&) {}, opcoes);
    ::_exit(1);
  }
  ::close(canal[1]);
  std::string nome;
  char c;
  while (::read(canal[0], &c, 1) == 1 && c != '\n') nome += c;
  ::close(canal[0]);
  ::kill(filho, SIGKILL);
  int status = 0;
  ::waitpid(filho, &status, 0);
  return nome;
}

TEST_F(GerarTest, TemporaryArchiveOfAKilledRunIsRemovedByTheNextRunOfTheRoutineAndNothingElse) {
  testkit::writeFile(dir / "nota.txt", "n");
  Request req;
  req.Rotina.Tipo = "zip_arquivos";
  req.Rotina.Nome = "Backup Diário";
  detalhe d;
  d.itens = {{"arquivo", (dir / "nota.txt").string()}};

  const fs::path morto = temporarioDeUmProcessoMorto(destino / "backup-di-rio-2026-10-14-0300.zip", d.itens);
  ASSERT_FALSE(morto.empty());
  ASSERT_TRUE(fs::exists(morto)) << morto;
  EXPECT_EQ(morto.parent_path(), destino);
  // Names close to a temporary archive's that are someone else's.
  const std::vector<std::string> alheios{"backup-di-rio-2026-10-14-0300.zip",
                                         "backup-di-rio-2026-10-14-0300.zip.Ab12C",
                                         "backup-di-rio-2026-10-14-0300.zip.Ab12Cd.txt",
                                         "backup-di-rio-2026-10-14-0300.zip.Ab-2Cd",
                                         "outra-2026-10-14-0300.zip.Ab12Cd",
                                         "x-backup-di-rio-2026-10-14-0300.zip.Ab12Cd",
                                         "backup-di-rio-26-10-14-0300.zip.Ab12Cd",
                                         "notas.txt"};
  for (const auto& n : alheios) testkit::writeFile(destino / n, "de outra pessoa");
  fs::create_directory(destino / "backup-di-rio-2026-10-14-0301.zip.Qw12Er");
  fs::create_symlink(destino / "notas.txt", destino / "backup-di-rio-2026-10-14-0302.zip.Zx98Cv");

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(fs::exists(morto));
  std::vector<std::string> restantes{a->nome, "backup-di-rio-2026-10-14-0301.zip.Qw12Er",
                                     "backup-di-rio-2026-10-14-0302.zip.Zx98Cv"};
  restantes.insert(restantes.end(), alheios.begin(), alheios.end());
  std::ranges::sort(restantes);
  std::vector<std::string> pasta;
  for (const auto& e : fs::directory_iterator(destino)) pasta.push_back(e.path().filename().string());
  std::ranges::sort(pasta);
  EXPECT_EQ(pasta, restantes);
  for (const auto& n : alheios) EXPECT_EQ(testkit::readFile(destino / n), "de outra pessoa") << n;
  EXPECT_THAT(rel.linhas(),
              ::testing::Contains("Temporário de uma execução interrompida removido: " + morto.filename().string()));
}

TEST_F(GerarTest, DatabaseRoutineRemovesTheTemporaryArchivesOfItsDumpOnly) {
  testkit::writeFile(destino / "empresa_backup_20261014.zip.Q1w2E3", "restos");
  testkit::writeFile(destino / "empresa_backup_20261014.zip", "arquivo de ontem");
  testkit::writeFile(destino / "outra_backup_20261014.zip.Q1w2E3", "de outra rotina");
  Request req;
  req.Rotina.Tipo = "banco_dados";
  req.Rotina.Motor = "firebird";
  detalhe d;
  d.caminho_banco = "/srv/EMPRESA.FDB";
  d.gbak = (dir / "sem-gbak" / "gbak").string();
  ASSERT_FALSE(gerar(base::Context::Background(), destino, rel.reporter(), req, d));
  EXPECT_FALSE(fs::exists(destino / "empresa_backup_20261014.zip.Q1w2E3"));
  EXPECT_EQ(testkit::readFile(destino / "empresa_backup_20261014.zip"), "arquivo de ontem");
  EXPECT_EQ(testkit::readFile(destino / "outra_backup_20261014.zip.Q1w2E3"), "de outra rotina");
}

TEST_F(GerarTest, TemporaryFolderThatCannotBeCreatedIsTheSystemError) {
  const fs::path semPasta = dir / "nao-existe";
  testkit::ScopedEnv outro{"TMPDIR", semPasta.string()};
  Request req;
  req.Rotina.Tipo = "banco_dados";
  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, detalhe{});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().text(), HasSubstr("mkdir " + semPasta.string() + "/velmarin-backup-"));
  EXPECT_THAT(a.error().text(), HasSubstr(": no such file or directory"));
}

// The database servers' coordinates from scripts/db-servers.sh; a missing one
// fails the test instead of skipping it.
std::string servidor(const char* nome) {
  const char* v = std::getenv(nome);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << nome << " is not set: start the servers with scripts/db-servers.sh start <dir>";
    return {};
  }
  return v;
}

TEST_F(GerarTest, PostgresRoutineZipsTheDumpAlone) {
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
  ASSERT_FALSE(HasFailure());

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  const std::string dump = nomeDump(d.banco, ".dump");
  EXPECT_EQ(a->nome, nomeDump(d.banco, ".zip"));
  EXPECT_EQ(a->caminho, destino / a->nome);
  EXPECT_THAT(entradas(a->caminho), ElementsAre(dump));
  ASSERT_GE(rel.linhas().size(), 3u);
  EXPECT_EQ(rel.linhas()[rel.linhas().size() - 2], "Compactando o dump em " + a->nome);
  EXPECT_EQ(rel.linhas().back(), "Compactado " + dump);
  const auto pasta = pastaTemporaria();
  ASSERT_TRUE(pasta);
  EXPECT_FALSE(fs::exists(*pasta));

  // The archived dump is a complete pg_dump archive of the fixture table.
  const fs::path extraido = dir / "extraido";
  ASSERT_EQ(executar("unzip -q '" + a->caminho.string() + "' -d '" + extraido.string() + "'").status, 0);
  const auto lista = executar(bin + "/pg_restore --list '" + (extraido / dump).string() + "'");
  EXPECT_EQ(lista.status, 0) << lista.texto;
  EXPECT_THAT(lista.texto, HasSubstr("TABLE DATA public " + servidor("VELMARIN_TEST_PG_TABLE")));
}

TEST_F(GerarTest, FirebirdRoutineZipsTheDumpAlone) {
  Request req;
  req.Rotina.Tipo = "banco_dados";
  req.Rotina.Motor = "firebird";
  req.Senha = servidor("VELMARIN_TEST_FB_PASSWORD");
  detalhe d;
  d.servidor = servidor("VELMARIN_TEST_FB_HOST");
  d.porta = std::atoi(servidor("VELMARIN_TEST_FB_PORT").c_str());
  d.caminho_banco = servidor("VELMARIN_TEST_FB_DB");
  d.usuario = servidor("VELMARIN_TEST_FB_USER");
  d.gbak = servidor("VELMARIN_TEST_FB_GBAK");
  ASSERT_FALSE(HasFailure());

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  const std::string dump = nomeDump(baseDump(d, "firebird"), ".fbk");
  EXPECT_EQ(a->nome, nomeDump(baseDump(d, "firebird"), ".zip"));
  EXPECT_THAT(entradas(a->caminho), ElementsAre(dump));
  EXPECT_EQ(rel.linhas().back(), "Compactado " + dump);
  const auto pasta = pastaTemporaria();
  ASSERT_TRUE(pasta);
  EXPECT_FALSE(fs::exists(*pasta));
  EXPECT_EQ(executar("unzip -tq '" + a->caminho.string() + "'").status, 0);
}

}  // namespace
}  // namespace velmarin::job
