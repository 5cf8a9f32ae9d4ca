// Administrator rights on Windows: the token's elevation, the private folder for the elevated
// copy's answer, and the elevated launch where Windows PowerShell exists.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they rely on.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <set>

#include "platform/elevation.h"
#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

// A null token means the caller's own, and only enabled groups count. An administrator running
// with a filtered token has the group marked deny-only, so the answer is false, which is what
// isElevated has to match.
bool inAdministratorsGroup() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         CheckTokenMembership(nullptr, sid, &member) && member;
}

TEST(WinElevation, ElevatedExactlyWhenTheTokenActsAsAdministrator) { EXPECT_EQ(isElevated(), inAdministratorsGroup()); }

// The SIDs (as text) allowed into the folder, and whether the folder ignores its parent's rights.
struct FolderRights {
  std::set<std::wstring> allowed;
  bool protectedFromParent = false;
  bool anyDeny = false;
};

// If the access list cannot be read, the defaults come back: nobody allowed and no protection from
// the parent.
FolderRights rightsOf(const fs::path& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  FolderRights out;
  // The list points into the descriptor, so only the descriptor is freed, and not before the loop
  // has finished.
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.protectedFromParent = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    // Every type other than a plain allow entry counts as a deny here, so the test also fails on
    // kinds it does not know.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.anyDeny = true;
      continue;
    }
    wchar_t* text = nullptr;
    // The SID is stored inside the entry starting at SidStart, so the address of that field is the
    // SID itself.
    ConvertSidToStringSidW(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
    out.allowed.insert(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::wstring currentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // Holds the TOKEN_USER structure and, behind it, the SID it points to. A SID takes at most 68
  // bytes, so 256 is ample, and the token can be closed once the buffer is filled.
  BYTE buffer[256];
  DWORD size = sizeof(buffer);
  GetTokenInformation(token, TokenUser, buffer, size, &size);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

TEST(WinElevation, PrivateFolderAdmitsOnlyThisUserAdministratorsAndTheSystem) {
  testkit::TempDir parent;
  auto first = MakePrivateFolder(parent.path());
  auto second = MakePrivateFolder(parent.path());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  // Two calls with the same parent must give two folders, so launches cannot share one answer.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), parent.path());
  EXPECT_TRUE(first->filename().wstring().starts_with(L"velmarin-backup-"));
  EXPECT_TRUE(fs::is_directory(*first));

  // This user can put the answer there.
  testkit::writeFile(*first / "velmarin-backup-ensure.txt", "ok");
  EXPECT_EQ(testkit::readFile(*first / "velmarin-backup-ensure.txt"), "ok");

  FolderRights rights = rightsOf(*first);
  // Skips only when the protection is missing and this is Wine. On Windows the missing flag goes
  // on to fail the check below, and a Wine that keeps the list gets the full check.
  if (!rights.protectedFromParent && wintest::runningUnderWine()) {
    GTEST_SKIP() << "Wine does not keep the access list a folder is created with; it reports one made from the "
                    "Unix permissions";
  }
  EXPECT_TRUE(rights.protectedFromParent);
  EXPECT_FALSE(rights.anyDeny);
  // S-1-5-32-544 is the Administrators group and S-1-5-18 the local system. Comparing whole sets
  // also catches an additional entry, such as one inherited from the parent.
  EXPECT_EQ(rights.allowed, (std::set<std::wstring>{currentUser(), L"S-1-5-32-544", L"S-1-5-18"}));
}

TEST(WinElevation, PrivateFolderInAMissingParentFails) {
  testkit::TempDir dir;
  // The parent is not created on the way, and the error names the parent folder, not the random
  // name of the new one.
  auto r = MakePrivateFolder(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "criar pasta temporária em " + (dir / "missing").string() + ": " +
                                  win::systemMessage(ERROR_PATH_NOT_FOUND));
}

TEST(WinElevation, ElevatedCopyRunsThroughPowerShellAndReportsBack) {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // GetSystemDirectoryW returns the length without the terminator, so the string is built from
  // exactly n characters.
  const fs::path powershell = fs::path(std::wstring(system, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  if (!fs::exists(powershell)) GTEST_SKIP() << "no Windows PowerShell at " << powershell.string() << " (Wine has none)";
  if (!isElevated()) GTEST_SKIP() << "not elevated: the launch would wait for someone to answer the prompt";
  {
    // An exit code of 7 shows that the command was really carried out; a program that ignores its
    // arguments would hardly end with it.
    Process probe = wintest::start(
        Command{.program = win::narrow(powershell.wstring()), .args = {"-NoProfile", "-Command", "exit 7"}});
    wintest::readAll(probe);
    if (probe.wait().value() != 7) GTEST_SKIP() << "powershell.exe here runs no commands (Wine ships a stub)";
  }

  // A folder and a result path with single quotes, which PowerShell's quoting must carry.
  testkit::TempDir dir;
  const fs::path exe = dir.path() / L"O'Brien's tools" / L"velmarin helper.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(win::widen(wintest::helperPath()), exe);
  const fs::path result = dir.path() / L"it's here" / L"velmarin-backup-result.txt";
  fs::create_directories(result.parent_path());

  // The answer comes back in two ways, the exit code and the result file. Checking both shows that
  // the helper ran and that the quoted result path reached it intact.
  auto code = LaunchElevated(win::narrow(exe.wstring()), "report-ok", win::narrow(result.wstring()));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(testkit::readFile(result), "ok");
}

}  // namespace
}  // namespace velmarin::platform
