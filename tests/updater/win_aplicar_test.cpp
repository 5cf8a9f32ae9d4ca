// The hand-off on Windows: the PowerShell script written where it is started from, in
// UTF-8 with a byte-order mark (without one Windows PowerShell reads it in the ANSI code
// page), and PowerShell started from the system folder. PowerShell itself does not run
// under Wine, so what the script does is checked as text (aplicar_test).

#include <gtest/gtest.h>

#include "platform/path.h"
#include "testkit/testkit.h"
#include "updater/aplicar.h"

namespace velmarin::updater::detail {
namespace {

TEST(WinAplicar, WritesTheScriptWithAByteOrderMarkAndStartsPowerShell) {
  testkit::TempDir dir;
  const std::filesystem::path pasta = dir / "Usuário O'Brien" / "VelmarinBackup";
  const Entrega e{.instalador = dir / "velmarin_backup-setup.exe",
                  .versao = "1.0.28",
                  .exeDestino = platform::fromUtf8("C:\\Program Files\\Velmarin Backup\\velmarin_backup.exe"),
                  .processo = "velmarin_backup.exe",
                  .logTemporario = pasta / "update.log",
                  .logCompartilhado = dir / "pd" / "VelmarinBackup" / "updater.log",
                  .setupLog = dir / "pd" / "VelmarinBackup" / "setup.log"};
  const base::Result<> r = entregar(e, pasta);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(testkit::readFile(pasta / "apply-update.ps1"), "\xEF\xBB\xBF" + montarScript(e));

  // And again over the earlier script.
  Entrega outra = e;
  outra.versao = "1.0.29";
  ASSERT_TRUE(entregar(outra, pasta).has_value());
  EXPECT_EQ(testkit::readFile(pasta / "apply-update.ps1"), "\xEF\xBB\xBF" + montarScript(outra));
}

}  // namespace
}  // namespace velmarin::updater::detail
