// The dumps on Windows with fake tools that are Windows programs (win_fake_tool.exe
// copied under the tools' names): the command lines and credentials each tool receives,
// the tools' failures, and a cancelled dump whose tool is ended.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/dump.h"
#include "platform/path.h"
#include "relatorio.h"
#include "testkit/testkit.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The fake tool under the given names in a folder named with accents, recording how each
// was called.
struct FakeTools {
  // Declared first because dir and record are built from it. Members are destroyed in reverse
  // order, so it also outlives them.
  testkit::TempDir base;
  fs::path dir = base.path() / platform::fromUtf8("Ferramentas São João");
  // Each fake tool appends to this file, so when one dump runs two tools their records follow one
  // another in call order.
  testkit::ScopedEnv record{"VELMARIN_FAKE_RECORD", platform::toUtf8(base / "record.txt")};
  explicit FakeTools(const std::vector<std::string>& names) {
    fs::create_directory(dir);
    for (const auto& n : names) fs::copy_file(VELMARIN_FAKE_TOOL, dir / (n + ".exe"));
  }
  [[nodiscard]] std::string path(const std::string& name) const { return platform::toUtf8(dir / (name + ".exe")); }
  // Splits the record at each newline and drops text after the last one. For "tool=gbak\narg=-b\n"
  // the newlines are at 9 and 16, giving "tool=gbak" and "arg=-b"; the search from 17 finds
  // nothing and ends the loop. If no tool has run there is no file, and the list is empty.
  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    const std::string text = fs::exists(base / "record.txt") ? testkit::readFile(base / "record.txt") : "";
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
};

TEST(WinDump, FirebirdCredentialsTravelOnlyInTheEnvironment) {
  FakeTools fake({"gbak"});
  Relatorio log;
  auto done = dumpFirebird(base::Context::Background(), fake.path("gbak"), "srv", 3050, "C:\\Dados\\EMPRESA.FDB",
                           "SYSDBA", "s3nh@ secreta", "C:\\Temp\\Cópia.fbk", log.reporter(), platform::Rights::User);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // The match is exact and ordered, so a password passed as an extra argument would fail here. The
  // fake records an unset variable as an empty value, hence the bare "PGPASSWORD=".
  EXPECT_THAT(fake.recorded(),
              ElementsAre("tool=gbak", "arg=-b", "arg=-v", "arg=srv/3050:C:\\Dados\\EMPRESA.FDB",
                          "arg=C:\\Temp\\Cópia.fbk", "ISC_USER=SYSDBA", "ISC_PASSWORD=s3nh@ secreta", "PGPASSWORD="));
  // The last line is the tool's own output. The fake ends it with a carriage return and a newline,
  // and neither may reach the log.
  EXPECT_THAT(log.linhas(),
              ElementsAre("Gerando backup Firebird", "Destino temporário: C:\\Temp\\Cópia.fbk", "gbak: trabalhando"));
}

TEST(WinDump, PostgresTestsTheConnectionThenDumps) {
  FakeTools fake({"pg_dump", "psql"});
  Relatorio log;
  // Only the path of pg_dump is passed; psql has to be found in the same folder.
  auto done = dumpPostgres(base::Context::Background(), fake.path("pg_dump"), "db.local", 5433, "Vendas \"2024\"",
                           "postgres", "s3nh@", "C:\\Temp\\out.dump", log.reporter(), platform::Rights::User);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  // An argument with a blank or a double quote reaches the tool whole.
  EXPECT_THAT(fake.recorded(),
              ElementsAre("tool=psql", "arg=-h", "arg=db.local", "arg=-p", "arg=5433", "arg=-U", "arg=postgres",
                          "arg=-d", "arg=Vendas \"2024\"", "arg=-c", "arg=SELECT 1", "ISC_USER=", "ISC_PASSWORD=",
                          "PGPASSWORD=s3nh@",  //
                          "tool=pg_dump", "arg=--verbose", "arg=--format=c", "arg=--blobs", "arg=--host=db.local",
                          "arg=--port=5433", "arg=--username=postgres", "arg=--file=C:\\Temp\\out.dump", "arg=--",
                          "arg=Vendas \"2024\"", "ISC_USER=", "ISC_PASSWORD=", "PGPASSWORD=s3nh@"));
  // The fake psql prints a progress line too, but the exact list leaves no room for it: only
  // pg_dump's output is logged.
  EXPECT_THAT(log.linhas(),
              ElementsAre("Verificando se o banco \"Vendas \"2024\"\" existe em db.local:5433",
                          "Iniciando backup do banco: Vendas \"2024\"", "Destino temporário: C:\\Temp\\out.dump",
                          "pg_dump: trabalhando", "Backup do banco concluído"));
}

TEST(WinDump, ToolFailuresEndTheDump) {
  FakeTools pgOnly({"pg_dump"});
  FakeTools both({"pg_dump", "psql", "gbak"});
  // The variable's name ends in the tool's file name, so psql, which has none set, still exits
  // with 0. The connection test then passes and the failure comes from pg_dump itself.
  testkit::ScopedEnv pgDumpFails("VELMARIN_FAKE_EXIT_pg_dump", "4");
  testkit::ScopedEnv gbakFails("VELMARIN_FAKE_EXIT_gbak", "2");
  const auto ctx = base::Context::Background();
  Relatorio log;
  // The dumps run while this array is being initialised, in the order listed; the loop below only
  // checks their stored results.
  struct Case {
    std::string name;
    base::Result<> result;
    std::string error;
  } cases[] = {
      {"no psql beside pg_dump",
       dumpPostgres(ctx, pgOnly.path("pg_dump"), "localhost", 5432, "vendas", "postgres", "", "C:\\x.dump",
                    log.reporter(), platform::Rights::User),
       "banco vendas não foi encontrado ou a conexão falhou"},
      {"pg_dump fails",
       dumpPostgres(ctx, both.path("pg_dump"), "localhost", 5432, "vendas", "postgres", "", "C:\\x.dump",
                    log.reporter(), platform::Rights::User),
       "falha no backup do Postgres: exit status 4"},
      {"gbak fails",
       dumpFirebird(ctx, both.path("gbak"), "localhost", 3050, "C:\\x.fdb", "SYSDBA", "", "C:\\x.fbk", log.reporter(),
                    platform::Rights::User),
       "exit status 2"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().text(), c.error) << c.name;
  }
}

// Opening the process is not enough to tell, since an ended process can still be opened while
// another handle to it exists. A process handle becomes signalled when the process ends, so a zero
// wait that times out means it is still running.
bool processAlive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

TEST(WinDump, CancellingEndsTheTool) {
  FakeTools fake({"gbak"});
  // Makes the fake write its process id and then hang for a minute, leaving time to cancel it.
  testkit::ScopedEnv pidFile("VELMARIN_FAKE_PIDFILE", platform::toUtf8(fake.base / "pid"));
  auto ctx = base::Context::Background().withCancel();
  // dumpFirebird blocks the test's thread, so the cancellation comes from another. It waits for a
  // non-empty file because the fake creates the file before writing the id. The thread is declared
  // after ctx and fake, so it is joined before what it refers to is destroyed.
  std::jthread canceller([&] {
    testkit::waitFor([&] { return fs::exists(fake.base / "pid") && !testkit::readFile(fake.base / "pid").empty(); },
                     30s);
    ctx.cancel();
  });
  Relatorio log;
  auto done = dumpFirebird(ctx, fake.path("gbak"), "localhost", 1, "banco", "u", "p", "C:\\out.fbk", log.reporter(),
                           platform::Rights::User);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "context canceled");
  // The fake prints this line only after its full sleep, so its absence shows the dump did not
  // wait for the tool to finish.
  EXPECT_THAT(log.linhas(), ::testing::Not(::testing::Contains("terminou")));
  const DWORD pid = std::stoul(testkit::readFile(fake.base / "pid"));
  // Polls because the process may take a moment to end. The limit is half the fake's sleep, so a
  // tool left running is not easily mistaken for one that was ended.
  EXPECT_TRUE(testkit::waitFor([&] { return !processAlive(pid); }, 30s));
}

}  // namespace
}  // namespace velmarin::job
