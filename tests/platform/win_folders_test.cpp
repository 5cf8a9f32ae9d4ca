/*
 * Checks where the program finds its Windows folders and its host name, and that the commands for
 * opening a folder to local users really change its access list. The folder tests set or clear one
 * environment variable for a scope and compare the path returned. The last test runs the commands
 * on a temporary folder and then reads the access list with usersMayModify, because an exit code
 * of 0 alone does not prove a change.
 */
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/folder_rights.h"
#include "platform/folders.h"
#include "platform/host.h"
#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

using testkit::ScopedEnv;

TEST(WinFolders, ProgramDataFollowsTheEnvironmentAndDefaultsToTheSystemFolder) {
  {
    ScopedEnv env("ProgramData", "D:\\Dados\\Programas çã");
    // The expected path spells the accents as wide characters, so a wrong conversion of the
    // variable's text would show here.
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

TEST(WinFolders, HostNameIsTheWholeNameWithoutTerminator) {
  std::string name = HostName();
  EXPECT_FALSE(name.empty());
  // Windows may count the terminator in the length it reports; a name that kept it would look
  // right when printed and still compare unequal.
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

// Whether the folder's access list lets the local Users group (S-1-5-32-545) modify it, for
// what is created in it later too.
bool usersMayModify(const std::filesystem::path& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && !found; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    // Entries of another type, such as a deny, are passed over; only a plain allow entry can set
    // the result.
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &sid);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    // All three conditions must hold in one entry. Comparing with the full mask matters: a
    // read-only entry shares some bits with FILE_GENERIC_WRITE but not all of them. Both inherit
    // flags are needed for new files and new folders alike.
    found = std::wstring(sid) == L"S-1-5-32-545" && (ace->Mask & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE &&
            (ace->Header.AceFlags & inherit) == inherit;
    LocalFree(sid);
  }
  LocalFree(sd);
  return found;
}

TEST(WinFolders, UsersModifyCommandsOpenTheFolderToLocalUsers) {
  testkit::TempDir dir;
  // The file is there before the commands run, so they work on a folder that is not empty.
  testkit::writeFile(dir / "velmarin_backup.db", "");
  for (const Command& command : UsersModifyCommands(dir.path())) {
    Process p = wintest::start(command);
    std::vector<std::string> output = wintest::readAll(p);
    EXPECT_EQ(p.wait().value(), 0) << command.program << ": " << (output.empty() ? "" : output.front());
  }
  // Under Wine a missing change skips the test; on Windows it goes on and fails below.
  if (!usersMayModify(dir.path()) && wintest::runningUnderWine()) {
    GTEST_SKIP() << "Wine's icacls.exe exits 0 without changing any access list";
  }
  EXPECT_TRUE(usersMayModify(dir.path()));
}

}  // namespace
}  // namespace velmarin::platform
