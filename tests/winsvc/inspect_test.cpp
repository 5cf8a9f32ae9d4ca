// The questions the repair decisions ask: which executable a command line
// names, whether it is this one, whether the service must be replaced, and
// what the running service's status API says.

#include <gtest/gtest.h>

#include "fake_scm.h"
#include "winsvc/manage.h"

namespace velmarin::winsvc {
namespace {

using testing::FakeWorld;

TEST(ExeDoComando, Cases) {
  struct Case {
    const char* commandLine;
    const char* want;
  };
  // A quoted path ends at the next quote, or at the end of the text if none follows; an unquoted
  // one ends after ".exe" in any letter case. With neither mark the whole text comes back,
  // "service" included, which is why a path without a suffix must be quoted. In the doubled-quote
  // row the second quote closes the first at once, leaving nothing.
  const Case cases[] = {
      {"\"C:\\Program Files\\Velmarin\\velmarin_backup.exe\" service",
       "C:\\Program Files\\Velmarin\\velmarin_backup.exe"},
      {"  \"C:\\a b\\x.exe\"  ", "C:\\a b\\x.exe"},
      {"C:\\Velmarin\\velmarin_backup.exe service", "C:\\Velmarin\\velmarin_backup.exe"},
      {"C:\\Velmarin\\VELMARIN_BACKUP.EXE service", "C:\\Velmarin\\VELMARIN_BACKUP.EXE"},
      {"C:\\Velmarin\\velmarin_backup service", "C:\\Velmarin\\velmarin_backup service"},
      {"\"C:\\unterminated\\x.exe service", "C:\\unterminated\\x.exe service"},
      {"\"\"C:\\x.exe\"\"", ""},
      {"\"/opt/velmarin/velmarin_backup\" service", "/opt/velmarin/velmarin_backup"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exeDoComando(c.commandLine), c.want) << c.commandLine;
}

TEST(CaminhoDiferente, ComparesCleanedPathsWithoutLetterCase) {
  struct Case {
    const char* comando;
    const char* exe;
    bool different;
  };
  // None of these paths needs to exist: the comparison works on text, treating slash and backslash
  // alike and resolving "." and "..", so "\.\bin\..\" drops out. Velmarin2 shows that a shared
  // beginning is not a match. An empty command line names no executable, so it gives no ground for
  // a move.
  const Case cases[] = {
      {"C:\\Velmarin\\velmarin_backup.exe service", "c:/velmarin/VELMARIN_BACKUP.EXE", false},
      {"\"C:\\Velmarin\\.\\bin\\..\\velmarin_backup.exe\" service", "C:\\Velmarin\\\\velmarin_backup.exe", false},
      {"\"C:\\Velmarin\\velmarin_backup.exe\" service", "D:\\Velmarin\\velmarin_backup.exe", true},
      {"\"C:\\Velmarin\\velmarin_backup.exe\" service", "C:\\Velmarin2\\velmarin_backup.exe", true},
      {"\"/opt/velmarin/velmarin_backup\" service", "/opt/velmarin/velmarin_backup", false},
      {"\"/opt/velmarin/velmarin_backup\" service", "/opt/outro/velmarin_backup", true},
      {"", "/opt/velmarin/velmarin_backup", false},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    w.exe = c.exe;
    EXPECT_EQ(caminhoDiferente(estado{.instalado = true, .comando = c.comando}, w.deps()), c.different)
        << c.comando << " vs " << c.exe;
  }
}

TEST(CaminhoDiferente, UnknownExecutableIsNotDifferent) {
  FakeWorld w;
  auto deps = w.deps();
  // When this process cannot tell its own path there is nothing to compare with, and a service
  // must not be moved on a guess.
  deps.exePath = []() -> base::Result<std::string> { return base::fail("sem caminho"); };
  EXPECT_FALSE(caminhoDiferente(estado{.instalado = true, .comando = "\"C:\\x.exe\" service"}, deps));
}

TEST(PrecisaTrocar, Cases) {
  struct Case {
    const char* name;
    bool rodando;
    std::int64_t reported;
    std::int64_t ours;
    const char* comando;
    bool want;
  };
  const char* here = testing::kQuoted.c_str();
  // Zero means unknown on either side, with opposite effects. A running service that reports 0
  // counts as older than 27, but when our own build is 0 no comparison is made. A stopped service
  // is not asked for its build, so its 0 proves nothing. The path is judged apart from the build:
  // a service in another folder is replaced even at 30 against 27.
  const Case cases[] = {
      {"older running", true, 26, 27, here, true},
      {"same build", true, 27, 27, here, false},
      {"newer running", true, 30, 27, here, false},
      {"no answer counts as older", true, 0, 27, here, true},
      {"stopped: build not judged", false, 0, 27, here, false},
      {"our build unknown", true, 0, 0, here, false},
      {"other path, even when newer", true, 30, 27, "\"/srv/x/velmarin_backup\" service", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    auto deps = w.deps();
    // Changes this copy of the Deps alone, in place of the fixed 27 from the fake world.
    deps.build = c.ours;
    const estado e{
        .instalado = true, .rodando = c.rodando, .automatico = true, .comando = c.comando, .build = c.reported};
    EXPECT_EQ(precisaTrocar(e, deps), c.want);
  }
}

TEST(ConsultarAPI, ReadsBuildAndBackupOrGivesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nullopt: no answer
    std::int64_t build;
    bool emBackup;
  };
  // An answer counts even when it reports an error, as long as its members can be read: the
  // database row still yields 27. A member of the wrong type spoils the whole answer, so build
  // "27" as text also loses the "running" beside it.
  const Case cases[] = {
      {"idle", R"({"status":"conectado","backup":"idle","versao":"1.0.0","build":27})", 27, false},
      {"running", R"({"status":"conectado","backup":"running","build":26})", 26, true},
      {"database failing (503 body)", R"({"status":"erro","backup":"","error":"database is locked","build":27})", 27,
       false},
      {"members missing", R"({"status":"erro"})", 0, false},
      {"build as text", R"({"backup":"running","build":"27"})", 0, false},
      {"not JSON", "<html>bad gateway</html>", 0, false},
      {"no answer", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.scm.statusBody = c.body;
    // The result is a plain value without an error, so a silent or unreadable API looks the same
    // to the caller as build 0 with no backup.
    const auto info = consultarAPI(w.deps());
    EXPECT_EQ(info.build, c.build);
    EXPECT_EQ(info.emBackup, c.emBackup);
  }
}

}  // namespace
}  // namespace velmarin::winsvc
