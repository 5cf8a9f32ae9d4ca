// The elevated copy played by the built executable: RunElevated in this process
// hands the command to `velmarin_backup <command>` with VELMARIN_BACKUP_RESULT
// set, as pkexec would, and reads the copy's outcome back from its result file.
// There is no systemd here, so the copy's service manager refuses the connection;
// that refusal is what must travel back intact.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "testkit/testkit.h"
#include "winsvc/elevate.h"

namespace velmarin::winsvc {
namespace {

namespace fs = std::filesystem;

struct Copy {
  std::string written;  // the result file as the copy left it
  int exitCode = -1;
};

Deps depsRunningTheBinary(const testkit::TempDir& temp, Copy& copy) {
  Deps deps = Deps::System();
  deps.isElevated = [] { return false; };
  deps.exePath = []() -> base::Result<std::string> { return std::string(VELMARIN_BINARY); };
  deps.tempDir = temp.path();
  deps.launchElevated = [&temp, &copy](const std::string& exe, const std::string& command,
                                       const std::string& resultPath) -> base::Result<int> {
    platform::Command run;
    run.program = exe;
    run.args = {command};
    run.env = {{"VELMARIN_BACKUP_RESULT", resultPath}, {"ProgramData", (temp / "data").string()}};
    VB_TRY_ASSIGN(auto process, platform::Process::Start(run));
    for (;;) {
      VB_TRY_ASSIGN(auto line, process.readLine());
      if (!line) break;
    }
    VB_TRY_ASSIGN(copy.exitCode, process.wait());
    if (fs::exists(resultPath)) copy.written = testkit::readFile(resultPath);
    return copy.exitCode;
  };
  return deps;
}

class ElevatedBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the copy must run as root to dispatch instead of elevating again";
    if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs here: the copy would install for real";
  }
};

TEST_F(ElevatedBinary, CopysErrorComesBackThroughTheResultFile) {
  const std::string noSystemd = "systemd não está em execução neste computador";
  struct Case {
    const char* command;
    std::string want;
  };
  const Case cases[] = {
      {"install", "abrir o gerenciador de serviços: " + noSystemd},
      {"uninstall", "abrir o gerenciador de serviços: " + noSystemd},
      {"start", "abrir o gerenciador de serviços: " + noSystemd},
      {"ensure", "consultar serviços: " + noSystemd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testkit::TempDir temp;
    Copy copy;
    auto r = RunElevated(c.command, depsRunningTheBinary(temp, copy));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(copy.written, c.want) << "exactly the text, no line end";
    EXPECT_EQ(copy.exitCode, 1);
  }
}

TEST_F(ElevatedBinary, ACopyThatWritesNothingIsACancelledElevation) {
  testkit::TempDir temp;
  testkit::writeFile(temp / "velmarin-backup-Install.txt", "ok");
  Copy copy;
  // The executable answers a word it does not know with its usage text and status 2.
  auto r = elevate("Install", depsRunningTheBinary(temp, copy));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "operação cancelada ou sem permissão de administrador");
  EXPECT_EQ(copy.exitCode, 2);
  EXPECT_EQ(copy.written, "");
}

}  // namespace
}  // namespace velmarin::winsvc
