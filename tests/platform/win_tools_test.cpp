// Dump tool discovery on Windows: Firebird's default instance from the registry, then the
// Program Files folders named by the environment, over fake installations in a temp folder.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>

#include "platform/tools.h"
#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kInstances = L"SOFTWARE\\Firebird Project\\Firebird Server\\Instances";

// Returns nullopt when the value is missing or is not a plain string, which keeps "no value" apart
// from an empty one. The first call passes no buffer and only asks for the size; the second
// fetches the text.
std::optional<std::wstring> readDefaultInstance() {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kInstances, L"DefaultInstance", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size is in bytes and counts the terminator: a five-character folder gives 12 bytes, so 6
  // wide characters, which the resize below cuts back to 5.
  std::wstring value(size / sizeof(wchar_t), L'\0');
  RegGetValueW(HKEY_LOCAL_MACHINE, kInstances, L"DefaultInstance", RRF_RT_REG_SZ, nullptr, value.data(), &size);
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

// Writing nullopt deletes the value, so whatever readDefaultInstance returned can be passed back
// here to restore the earlier state.
void writeDefaultInstance(const std::optional<std::wstring>& folder) {
  if (!folder) {
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kInstances, L"DefaultInstance");
    return;
  }
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kInstances, L"DefaultInstance", REG_SZ, folder->c_str(),
                            static_cast<DWORD>((folder->size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// A fake machine: Program Files folders in a temp folder, each listed file created (a name
// ending in a backslash is a folder), and the registry's default instance as given.
class WinTools : public ::testing::Test {
 protected:
  // The registry value belongs to the whole machine, not to the temp folder, so it is saved before
  // each test and put back afterwards, even when an assertion ends the test early.
  void SetUp() override { saved_ = readDefaultInstance(); }
  void TearDown() override { writeDefaultInstance(saved_); }

  void install(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      fs::path p = root_.path() / win::widen(e);
      if (e.ends_with('\\')) {
        fs::create_directories(p);
      } else {
        fs::create_directories(p.parent_path());
        testkit::writeFile(p, "MZ");
      }
    }
  }
  // An empty name stays empty instead of becoming the root folder, so a case can state "nothing
  // found" as an empty path.
  [[nodiscard]] std::string at(const std::string& rel) const {
    return rel.empty() ? "" : win::narrow((root_.path() / win::widen(rel)).wstring());
  }

  // Must stay declared before the two environment overrides, because their initializers call at(),
  // which reads this folder's path.
  testkit::TempDir root_;
  testkit::ScopedEnv pf_{"ProgramFiles", at("PF")};
  testkit::ScopedEnv pf86_{"ProgramFiles(x86)", at("PF86")};

 private:
  std::optional<std::wstring> saved_;
};

TEST_F(WinTools, RegistryInstanceComesFirstThenTheNewestInstallation) {
  struct Case {
    const char* name;
    std::optional<std::string> instance;  // relative to the fake root; nullopt: no value
    std::vector<std::string> installed;
    std::string want;
  } cases[] = {
      {"tool in the instance folder", "Inst", {"Inst\\gbak.exe", "Inst\\bin\\gbak.exe"}, "Inst\\gbak.exe"},
      {"tool only in the instance's bin",
       "Inst",
       {"Inst\\bin\\gbak.exe", "PF\\Firebird\\Firebird_5_0\\gbak.exe"},
       "Inst\\bin\\gbak.exe"},
      {"instance without the tool falls back",
       "Inst",
       {"Inst\\", "PF\\Firebird\\Firebird_5_0\\gbak.exe"},
       "PF\\Firebird\\Firebird_5_0\\gbak.exe"},
      {"folder named like the tool in the instance",
       "Inst",
       {"Inst\\gbak.exe\\", "PF\\Firebird\\Firebird_3_0\\bin\\gbak.exe"},
       "PF\\Firebird\\Firebird_3_0\\bin\\gbak.exe"},
      {"no registry value: 5 over 3",
       std::nullopt,
       {"PF\\Firebird\\Firebird_3_0\\gbak.exe", "PF\\Firebird\\Firebird_5_0\\bin\\gbak.exe"},
       "PF\\Firebird\\Firebird_5_0\\bin\\gbak.exe"},
      {"empty registry value",
       "",
       {"PF86\\Firebird\\Firebird_2_5\\gbak.exe"},
       "PF86\\Firebird\\Firebird_2_5\\gbak.exe"},
      {"nothing installed", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    // All cases share one root, so the previous case's files must go first or they could satisfy
    // the next search.
    std::filesystem::remove_all(root_.path() / "PF");
    std::filesystem::remove_all(root_.path() / "PF86");
    std::filesystem::remove_all(root_.path() / "Inst");
    install(c.installed);
    // Three outcomes: nullopt removes the value, "" stores an empty string, and "Inst" stores the
    // full path of that folder under the root. The empty case exercises a value that exists but
    // names no folder.
    writeDefaultInstance(c.instance ? std::optional(c.instance->empty() ? L"" : win::widen(at(*c.instance)))
                                    : std::nullopt);
    EXPECT_EQ(FindGbak(), at(c.want)) << c.name;
  }
}

TEST_F(WinTools, PostgresNewestByPlainTextOrder) {
  // Compared as text, "9.6" sorts after "16" and "15" because '9' is greater than '1'. The entry
  // under 17 would lose as well, and it is a folder named like the tool.
  install({"PF\\PostgreSQL\\16\\bin\\pg_dump.exe", "PF\\PostgreSQL\\9.6\\bin\\pg_dump.exe",
           "PF86\\PostgreSQL\\15\\bin\\pg_dump.exe", "PF\\PostgreSQL\\17\\bin\\pg_dump.exe\\"});
  EXPECT_EQ(FindPgDump(), at("PF\\PostgreSQL\\9.6\\bin\\pg_dump.exe"));
  // No psql.exe was installed here, so the expected path comes from the location of pg_dump.exe
  // alone and does not show that the file exists.
  EXPECT_EQ(PsqlBeside(FindPgDump()), at("PF\\PostgreSQL\\9.6\\bin\\psql.exe"));
}

TEST_F(WinTools, MissingProgramFilesSearchesNothingElse) {
  writeDefaultInstance(std::nullopt);
  // These trees sit directly under the root, which becomes the current folder below. A search that
  // turned a missing variable into a relative path would find them and fail the test.
  install({"Firebird\\Firebird_3_0\\gbak.exe", "PostgreSQL\\16\\bin\\pg_dump.exe"});
  // These locals override the fixture's values and are destroyed before the fixture's own members,
  // so the overrides unwind in reverse order.
  testkit::ScopedEnv pf("ProgramFiles", std::nullopt);
  testkit::ScopedEnv pf86("ProgramFiles(x86)", std::nullopt);
  fs::path old = fs::current_path();
  fs::current_path(root_.path());
  ToolSearch where = SystemToolSearch();
  std::string gbak = FindGbak();
  std::string pgDump = FindPgDump();
  // The results are collected first and the old folder restored before any check. Windows does not
  // remove a directory that is a process's current one, so staying there would hinder the temp
  // folder's cleanup.
  fs::current_path(old);
  EXPECT_TRUE(where.gbakPatterns.empty());
  EXPECT_TRUE(where.pgDumpPatterns.empty());
  EXPECT_EQ(gbak, "");
  EXPECT_EQ(pgDump, "");
}

}  // namespace
}  // namespace velmarin::platform
