#include <gtest/gtest.h>

#include "platform/folders.h"
#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

using testkit::ScopedEnv;

TEST(WinFolders, ProgramDataFollowsTheEnvironmentAndDefaultsToTheSystemFolder) {
  {
    ScopedEnv env("ProgramData", "D:\\Dados\\Programas çã");
    EXPECT_EQ(ProgramDataDir(), std::filesystem::path(L"D:\\Dados\\Programas \u00e7\u00e3"));
  }
  ScopedEnv unset("ProgramData", std::nullopt);
  EXPECT_EQ(ProgramDataDir(), std::filesystem::path(L"C:\\ProgramData"));
}

TEST(WinFolders, TempFollowsTmp) {
  testkit::TempDir dir;
  ScopedEnv tmp("TMP", dir.path().string());
  EXPECT_EQ(TempDir(), dir.path());
}

TEST(WinFolders, UserConfigIsAppData) {
  ScopedEnv appData("APPDATA", "C:\\Users\\ana\\AppData\\Roaming");
  EXPECT_EQ(UserConfigDir(), std::filesystem::path(L"C:\\Users\\ana\\AppData\\Roaming"));
}

}  // namespace
}  // namespace velmarin::platform
