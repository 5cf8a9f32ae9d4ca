// RunElevated: the command filter, the in-process path when elevated, and how
// the outcome of an elevated copy is read back from its result file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_scm.h"
#include "platform/elevation.h"
#include "platform/path.h"
#include "winsvc/elevate.h"

namespace velmarin::winsvc {
namespace {

namespace fs = std::filesystem;
using testing::FakeWorld;

// Expected both when the prompt is declined and when the launcher cannot be started; the
// launcher's own error text is not passed on.
const char* const kCancelada = "operação cancelada ou sem permissão de administrador";

// The match is exact: a capital letter or a trailing space is enough for refusal. The word is
// checked before anything else happens, so neither the launcher nor the service manager is
// touched.
TEST(RunElevated, RefusesAnyOtherWordAndStartsNothing) {
  for (const char* word : {"service", "Install", "ENSURE", "", "install ", "tray"}) {
    SCOPED_TRACE(word);
    FakeWorld w;
    auto r = RunElevated(word, w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("comando não permitido: ") + word);
    EXPECT_EQ(w.launches, 0);
    EXPECT_TRUE(w.scm.connects.empty());
  }
}

// When the process is already elevated, the command acts on the service manager directly and no
// copy is launched. Its effect is read from whether the fake manager holds the service afterwards.
TEST(RunElevated, ElevatedProcessDispatchesHere) {
  struct Case {
    const char* command;
    bool installedBefore;
    bool installedAfter;
  };
  const Case cases[] = {
      {"install", false, true},
      {"uninstall", true, false},
      {"start", true, true},
      {"ensure", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FakeWorld w;
    w.elevated = true;
    // Uninstall and start need a service to act on, so it is registered beforehand, stopped.
    if (c.installedBefore) {
      w.scm.install("\"/opt/velmarin/velmarin_backup\" service", platform::StartType::Automatic,
                    platform::ServiceState::Stopped);
    }
    auto r = RunElevated(c.command, w.deps());
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(w.scm.installed, c.installedAfter);
    EXPECT_EQ(w.launches, 0);
  }
}

// How the launcher's exit status and the result file's content combine.
TEST(Elevate, OutcomeFromResultFileAndExitStatus) {
  // The file's text is trimmed first. Anything left other than "ok" is the copy's own error and
  // wins whatever the exit status. With "ok", a blank file or no file, the exit status decides: 0
  // is success, and anything else, or a launcher that failed to start, reads as cancelled.
  struct Case {
    const char* name;
    std::optional<std::string> written;  // nullopt: the copy wrote nothing
    base::Result<int> exit;
    std::optional<std::string> want;  // nullopt: success
  };
  const Case cases[] = {
      {"ok and exit 0", "ok", 0, std::nullopt},
      {"nothing written, exit 0", std::nullopt, 0, std::nullopt},
      {"blank file, exit 0", " \r\n", 0, std::nullopt},
      {"prompt declined", std::nullopt, 1, kCancelada},
      {"ok but launcher failed", "ok", 1, kCancelada},
      {"launcher missing", std::nullopt, base::fail("pkexec: not found"), kCancelada},
      {"copy's own error", "  o serviço já está instalado\n", 1, "o serviço já está instalado"},
      {"copy's error even with exit 0", "remover serviço: acesso negado", 0, "remover serviço: acesso negado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    // Stands in for the elevated copy: it writes the result where RunElevated asked, or nothing at
    // all, and then reports the exit status.
    w.launcher = [&](const std::string&, const std::string&, const std::string& resultPath) {
      if (c.written) std::ofstream(resultPath, std::ios::binary) << *c.written;
      return c.exit;
    };
    auto r = RunElevated("install", w.deps());
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.want);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
}

TEST(Elevate, StaleOkFromAnEarlierRunNeverCountsAsSuccess) {
  FakeWorld w;
  // Planted directly in the temporary folder, under the name the result file of `ensure` bears.
  // The launcher below writes nothing, so any "ok" found could only be an old one.
  testkit::writeFile(w.temp / "velmarin-backup-ensure.txt", "ok");
  w.launcher = [](const std::string&, const std::string&, const std::string&) -> base::Result<int> { return 1; };
  // Twice: the second run must not see anything the first left behind either.
  for (int i = 0; i < 2; ++i) {
    auto r = RunElevated("ensure", w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kCancelada);
  }
  // Both runs must get as far as the launcher; an early refusal would not prove anything about the
  // old file.
  EXPECT_EQ(w.launches, 2);
}

// The owner of a file as the system reports it.
unsigned ownerOf(const fs::path& path) {
  // The word struct is required here, because a function is also called stat and hides the type's
  // name.
  struct stat st {};
  EXPECT_EQ(::stat(path.string().c_str(), &st), 0) << path;
  return st.st_uid;
}

// The folder exists only while the launcher runs, so its permissions and owner are recorded inside
// the launcher and compared after RunElevated returns.
TEST(Elevate, ResultFileLivesInAPrivateFolderThatIsRemovedAfterwards) {
  FakeWorld w;
  fs::path resultPath;
  fs::perms folderPerms{};
  unsigned folderOwner = 0;
  w.launcher = [&](const std::string& exe, const std::string& command, const std::string& path) -> base::Result<int> {
    EXPECT_EQ(exe, testing::kExe);
    EXPECT_EQ(command, "start");
    resultPath = platform::fromUtf8(path);
    folderPerms = fs::status(resultPath.parent_path()).permissions();
    folderOwner = ownerOf(resultPath.parent_path());
    std::ofstream(resultPath, std::ios::binary) << "ok";
    return 0;
  };
  ASSERT_TRUE(RunElevated("start", w.deps()));
  EXPECT_EQ(resultPath.filename(), "velmarin-backup-start.txt");
  // The private folder sits directly in the temporary folder, one level above the result file.
  EXPECT_EQ(resultPath.parent_path().parent_path(), w.temp.path());
  EXPECT_FALSE(fs::exists(resultPath.parent_path()));

  // The skip leaves the test here, so the checks above still count on Windows and only those on
  // mode bits and owner are left out.
  if (!testkit::hasPermissionBits()) {
    GTEST_SKIP() << "Windows keeps this user alone in the folder's access list, not in mode bits "
                    "(platform_win_elevation_test reads that list back)";
  }
  // Exactly 0700: full access for the owner, none for group or others.
  EXPECT_EQ(folderPerms, fs::perms::owner_all);
  // The test's own temporary folder was made by this process, so its owner is this user.
  EXPECT_EQ(folderOwner, ownerOf(w.temp.path()));
}

// Inside a PowerShell single-quoted string only the single quote is special and is written twice,
// so two become four. Double quotes, $ and the backtick are literal there and must come through
// unchanged.
TEST(PsQuote, DoublesSingleQuotesOnly) {
  EXPECT_EQ(platform::psQuote("C:\\Users\\O'Brien\\it's.exe"), "C:\\Users\\O''Brien\\it''s.exe");
  EXPECT_EQ(platform::psQuote("''"), "''''");
  EXPECT_EQ(platform::psQuote("a \"b\" $c `d"), "a \"b\" $c `d");
}

// Paths with an apostrophe must not end their quoted string early. The command hands the result
// path over in an environment variable, waits for the elevated copy and exits with its code, or
// with 1 when Start-Process returns no process.
TEST(PsQuote, ElevationCommandKeepsQuotedPathsWhole) {
  EXPECT_EQ(platform::PowerShellElevation("C:\\Users\\D'Ávila\\Temp\\velmarin-backup-ensure.txt",
                                          "C:\\Apps\\O'Neil Ltda\\velmarin_backup.exe", "ensure"),
            "$env:VELMARIN_BACKUP_RESULT='C:\\Users\\D''Ávila\\Temp\\velmarin-backup-ensure.txt'; "
            "$p = Start-Process -FilePath 'C:\\Apps\\O''Neil Ltda\\velmarin_backup.exe' -ArgumentList 'ensure' "
            "-Verb RunAs -Wait -PassThru -WindowStyle Hidden; if ($null -eq $p) { exit 1 }; exit $p.ExitCode");
}

}  // namespace
}  // namespace velmarin::winsvc
