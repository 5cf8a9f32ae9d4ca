// service.log: lines appended under the data folder, with the local time in front.

#include <gtest/gtest.h>

#include <regex>

#include "testkit/testkit.h"
#include "winsvc/servicelog.h"

namespace velmarin::winsvc {
namespace {

TEST(ServiceLog, AppendsStampedLinesInTheDataFolder) {
  testkit::TempDir temp;
  testkit::ScopedEnv programData("ProgramData", temp.path().string());
  logf("serviço instalado: /opt/velmarin/velmarin_backup");
  logf("serviço removido");
  const std::string text = testkit::readFile(temp / "VelmarinBackup" / "service.log");
  const std::regex want(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d serviço instalado: /opt/velmarin/velmarin_backup\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d serviço removido\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(ServiceLog, AnUnusableDataFolderDropsTheLine) {
  testkit::TempDir temp;
  testkit::writeFile(temp / "file", "");
  testkit::ScopedEnv programData("ProgramData", (temp / "file").string());
  logf("perdida");  // must neither throw nor create anything
  EXPECT_EQ(testkit::readFile(temp / "file"), "");
}

}  // namespace
}  // namespace velmarin::winsvc
