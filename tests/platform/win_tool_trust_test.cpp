// What an elevated process or the service agrees to start on Windows: the decision on
// security descriptors written out for each case, then the real check as far as Wine goes.
// Wine keeps no access lists of its own: it makes up each file's descriptor from the Unix
// permission bits, with this account as the owner of everything and Everyone standing for
// "others". So a grant to Users exists only in the built descriptors, while a write grant to
// Everyone, set through the API, becomes a Unix bit that the real check then meets.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they rely on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/tool_trust.h"
#include "platform/tools.h"
#include "platform/win/acl_trust.h"
#include "platform/win/win32.h"
#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;
using win::PathRole;

// A security descriptor from its SDDL text, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(const std::wstring& sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      ADD_FAILURE() << "bad SDDL: " << win::narrow(sddl);
    }
  }
  ~Descriptor() { LocalFree(sd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// A SID from its text, freed with the object.
class Sid {
 public:
  explicit Sid(const std::wstring& text) { ConvertStringSidToSidW(text.c_str(), &sid_); }
  ~Sid() { LocalFree(sid_); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  [[nodiscard]] PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

const std::wstring kInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::wstring kSelf = L"S-1-5-21-1-2-3-500";  // the account the checking process runs as
const std::wstring kAna = L"S-1-5-21-1-2-3-1001";  // an ordinary user
const std::wstring kBeto = L"S-1-5-21-1-2-3-1002";

TEST(WinAclTrust, DecisionsOnDescriptors) {
  struct Case {
    std::string name;
    std::wstring sddl;
    bool tool, toolFolder, above;  // protected in each role
    std::wstring self = kSelf;
  };
  const Case cases[] = {
      {"Program Files",
       L"O:" + kInstaller + L"D:PAI(A;;FA;;;" + kInstaller + L")(A;OICIIO;GA;;;" + kInstaller +
           L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
           L"(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)",
       true, true, true},
      {"an installed file, owned by Administrators",
       L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)", true, true, true},
      {"the system drive, where everyone may make folders",
       L"O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)", false,
       false, true},
      {"a user's profile", L"O:" + kAna + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kAna + L")", false,
       false, false},
      {"that profile, checked by its own user running elevated",
       L"O:" + kAna + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kAna + L")", true, true, true, kAna},
      {"Users may modify", L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BU)", false, false, false},
      {"Users may only add files", L"O:BAD:(A;;FA;;;BA)(A;;0x1200ab;;;BU)", false, false, true},
      {"Everyone may append", L"O:BAD:(A;;FA;;;BA)(A;;0x1200ad;;;WD)", false, false, true},
      {"Authenticated Users hold generic write", L"O:BAD:(A;;FA;;;BA)(A;;GW;;;AU)", false, false, true},
      {"Authenticated Users hold generic all", L"O:BAD:(A;;FA;;;BA)(A;;GA;;;AU)", false, false, false},
      {"Interactive may change the permissions", L"O:BAD:(A;;FA;;;BA)(A;;WD;;;IU)", false, false, false},
      {"Users may take ownership", L"O:BAD:(A;;FA;;;BA)(A;;WO;;;BU)", false, false, false},
      {"Users may delete", L"O:BAD:(A;;FA;;;BA)(A;;SD;;;BU)", false, false, false},
      {"Users may delete what a folder holds", L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;BU)", true, false, false},
      {"Users hold full control of new children only", L"O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", true, true, true},
      {"another user named outright", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;" + kBeto + L")", false, false, false},
      {"owned by SYSTEM, CREATOR OWNER listed", L"O:SYD:(A;;FA;;;SY)(A;;FA;;;CO)", true, true, true},
      {"owned by an ordinary user with no grant", L"O:" + kBeto + L"D:(A;;FA;;;BA)", false, false, false},
      {"no access list at all", L"O:BA", false, false, false},
      {"an empty access list", L"O:BAD:", true, true, true},
  };
  for (const Case& c : cases) {
    const Descriptor sd(c.sddl);
    const Sid self(c.self);
    EXPECT_EQ(win::protectedBy(sd.get(), PathRole::Tool, self.get()), c.tool) << c.name;
    EXPECT_EQ(win::protectedBy(sd.get(), PathRole::ToolFolder, self.get()), c.toolFolder) << c.name;
    EXPECT_EQ(win::protectedBy(sd.get(), PathRole::Above, self.get()), c.above) << c.name;
  }
}

// Lets Everyone modify the file or folder; under Wine this sets the Unix bits for others.
void openToEveryone(const fs::path& path) {
  const Descriptor sd(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)");
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

std::string text(const fs::path& path) { return win::narrow(path.wstring()); }

TEST(WinToolTrust, RealChecksOnThisMachine) {
  testkit::TempDir dir;
  const auto plant = [&](const fs::path& folder) {
    fs::create_directories(folder);
    testkit::writeFile(folder / "gbak.exe", "MZ");
    return folder / "gbak.exe";
  };
  const fs::path own = plant(dir / "propria");
  const fs::path inOpenFolder = plant(dir / "aberta");
  const fs::path belowOpenParent = plant(dir / "pai" / "bin");
  const fs::path openItself = plant(dir / "solta");
  openToEveryone(dir / "aberta");
  openToEveryone(dir / "pai");
  openToEveryone(openItself);

  struct Case {
    std::string name;
    fs::path tool;
    std::string weak;  // empty: the tool passes
  } cases[] = {
      // Wine makes this account the owner of everything, and the account checking is trusted.
      {"a folder of this account", own, ""},
      {"a folder everyone may change", inOpenFolder, " (por causa de " + text(dir / "aberta") + ")"},
      {"a folder below one everyone may change", belowOpenParent, " (por causa de " + text(dir / "pai") + ")"},
      {"a tool everyone may change", openItself, ""},
  };
  for (const Case& c : cases) {
    const auto run = ToolToRun(text(c.tool), Rights::AboveUser);
    if (c.name == "a folder of this account") {
      ASSERT_TRUE(run) << c.name << ": " << run.error().text();
      EXPECT_EQ(*run, text(c.tool)) << c.name;
      continue;
    }
    ASSERT_FALSE(run) << c.name;
    EXPECT_TRUE(base::is(run.error(), ErrUntrustedTool)) << c.name;
    EXPECT_EQ(run.error().text(), "ferramenta não confiável: " + text(c.tool) +
                                      " pode ser alterada por usuários comuns" + c.weak +
                                      "; instale-a numa pasta protegida ou deixe o caminho em branco para que seja "
                                      "encontrada automaticamente")
        << c.name;
    // The user's own desktop process starts what its user could start anyway.
    const auto asUser = ToolToRun(text(c.tool), Rights::User);
    ASSERT_TRUE(asUser) << c.name;
    EXPECT_EQ(*asUser, text(c.tool)) << c.name;
  }
}

TEST(WinToolTrust, TheToolStartedIsTheFileThatWasChecked) {
  testkit::TempDir dir;
  fs::create_directories(dir / "Firebird" / "bin");
  testkit::writeFile(dir / "Firebird" / "bin" / "gbak.exe", "MZ");
  // Another spelling of the same file: forward slashes, a detour and other letter case.
  std::string spelled = text(dir / "FIREBIRD" / "Bin" / ".." / "bin" / "GBAK.EXE");
  std::replace(spelled.begin(), spelled.end(), '\\', '/');
  const auto run = ToolToRun(spelled, Rights::AboveUser);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(*run, text(dir / "Firebird" / "bin" / "gbak.exe"));
}

TEST(WinToolTrust, ADiscoveredInstallationUnderProgramFilesPasses) {
  const auto programFiles = win::getEnv(L"ProgramFiles");
  ASSERT_TRUE(programFiles && !programFiles->empty());
  const fs::path root = fs::path(*programFiles) / "PostgreSQL";
  ASSERT_FALSE(fs::exists(root)) << "the test prefix has no PostgreSQL of its own";
  fs::create_directories(root / "16" / "bin");
  testkit::writeFile(root / "16" / "bin" / "pg_dump.exe", "MZ");
  testkit::writeFile(root / "16" / "bin" / "psql.exe", "MZ");
  const std::string pgDump = FindPgDump();
  const auto dump = ToolToRun(pgDump, Rights::AboveUser);
  const auto psql = ToolToRun(PsqlBeside(pgDump), Rights::AboveUser);
  std::error_code ec;
  fs::remove_all(root, ec);
  EXPECT_EQ(pgDump, text(root / "16" / "bin" / "pg_dump.exe"));
  EXPECT_TRUE(dump) << dump.error().text();
  EXPECT_TRUE(psql) << psql.error().text();
}

TEST(WinToolTrust, AMissingToolFailsAsItsStartWould) {
  testkit::TempDir dir;
  const std::string missing = text(dir / "sem" / "gbak.exe");
  const auto run = ToolToRun(missing, Rights::AboveUser);
  ASSERT_FALSE(run);
  EXPECT_FALSE(base::is(run.error(), ErrUntrustedTool));
  EXPECT_EQ(run.error().text(), "iniciar " + missing + ": " + win::systemMessage(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace velmarin::platform
