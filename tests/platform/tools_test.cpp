#include "platform/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

// A fake machine: each listed file is created (with its folders); a name ending
// in "/" is created as a folder.
struct FakeMachine {
  testkit::TempDir root;

  explicit FakeMachine(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      fs::path p = root.path() / e;
      if (e.ends_with('/')) {
        fs::create_directories(p);
      } else {
        fs::create_directories(p.parent_path());
        testkit::writeFile(p, "#!/bin/sh\n");
      }
    }
  }
  [[nodiscard]] std::string at(const std::string& rel) const { return (root.path() / rel).string(); }
};

ToolSearch windowsLike(const FakeMachine& m) {
  return ToolSearch{
      .gbakInstance = {},
      .gbakPatterns = {m.at("PF/Firebird/Firebird_*/gbak"), m.at("PF/Firebird/Firebird_*/bin/gbak"),
                       m.at("PF86/Firebird/Firebird_*/gbak")},
      .pgDumpPatterns = {m.at("PF/PostgreSQL/*/bin/pg_dump"), m.at("PF86/PostgreSQL/*/bin/pg_dump")},
  };
}

TEST(ToolDiscovery, NewestMatchOverFakeInstallations) {
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::string gbak;    // relative to the fake root, "" when none
    std::string pgDump;  // relative to the fake root, "" when none
  } cases[] = {
      {"nothing installed", {}, "", ""},
      {"lexical order, so 9.6 beats 16",
       {"PF/PostgreSQL/16/bin/pg_dump", "PF/PostgreSQL/9.6/bin/pg_dump", "PF/PostgreSQL/15/bin/pg_dump"},
       "",
       "PF/PostgreSQL/9.6/bin/pg_dump"},
      {"16 beats 15",
       {"PF/PostgreSQL/16/bin/pg_dump", "PF/PostgreSQL/15/bin/pg_dump"},
       "",
       "PF/PostgreSQL/16/bin/pg_dump"},
      {"Firebird 5 over 3",
       {"PF/Firebird/Firebird_3_0/gbak", "PF/Firebird/Firebird_5_0/gbak"},
       "PF/Firebird/Firebird_5_0/gbak",
       ""},
      {"bin and flat layouts compete by the same order",
       {"PF/Firebird/Firebird_4_0/bin/gbak", "PF/Firebird/Firebird_4_0/gbak"},
       "PF/Firebird/Firebird_4_0/gbak",
       ""},
      {"a folder named like the tool is never returned",
       {"PF/Firebird/Firebird_5_0/gbak/", "PF/Firebird/Firebird_3_0/gbak", "PF/PostgreSQL/9.6/bin/pg_dump/",
        "PF/PostgreSQL/16/bin/pg_dump"},
       "PF/Firebird/Firebird_3_0/gbak",
       "PF/PostgreSQL/16/bin/pg_dump"},
      {"only a folder named like the tool", {"PF/PostgreSQL/16/bin/pg_dump/"}, "", ""},
      {"the x86 root is searched too", {"PF86/PostgreSQL/12/bin/pg_dump"}, "", "PF86/PostgreSQL/12/bin/pg_dump"},
      {"the star stays within one path element", {"PF/Firebird/Firebird_3_0/extra/gbak"}, "", ""},
  };
  for (const auto& c : cases) {
    FakeMachine m(c.installed);
    ToolSearch where = windowsLike(m);
    EXPECT_EQ(FindGbak(where), c.gbak.empty() ? "" : m.at(c.gbak)) << c.name;
    EXPECT_EQ(FindPgDump(where), c.pgDump.empty() ? "" : m.at(c.pgDump)) << c.name;
  }
}

TEST(ToolDiscovery, PatternsWithoutTheirRootAreSkipped) {
  // A pattern built from a missing root variable begins with a backslash; here
  // such a text would be a relative name, so a file of exactly that name in the
  // working folder shows that the pattern is not searched at all.
  testkit::TempDir dir;
  testkit::writeFile(dir / "\\Firebird\\Firebird_3\\gbak.exe", "x");
  testkit::writeFile(dir / "gbak", "x");
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  std::string found = newestMatch({"", "\\Firebird\\Firebird_*\\gbak.exe"});
  std::string plain = newestMatch({"gb*k"});
  fs::current_path(old);
  EXPECT_EQ(found, "");
  EXPECT_EQ(plain, "gbak");
}

TEST(ToolDiscovery, DefaultInstanceComesBeforeThePatterns) {
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::string want;
  } cases[] = {
      {"tool directly in the instance folder",
       {"Inst/gbak", "Inst/bin/gbak", "PF/Firebird/Firebird_5_0/gbak"},
       "Inst/gbak"},
      {"tool only in the instance's bin folder", {"Inst/bin/gbak", "PF/Firebird/Firebird_5_0/gbak"}, "Inst/bin/gbak"},
      {"instance without the tool falls back to the search",
       {"Inst/", "PF/Firebird/Firebird_5_0/gbak"},
       "PF/Firebird/Firebird_5_0/gbak"},
      {"a folder named like the tool in the instance",
       {"Inst/gbak/", "PF/Firebird/Firebird_3_0/gbak"},
       "PF/Firebird/Firebird_3_0/gbak"},
  };
  for (const auto& c : cases) {
    FakeMachine m(c.installed);
    ToolSearch where = windowsLike(m);
    where.gbakInstance = {m.at("Inst/gbak"), m.at("Inst/bin/gbak")};
    EXPECT_EQ(FindGbak(where), m.at(c.want)) << c.name;
  }
}

TEST(ToolDiscovery, SystemSearchTakesTheFirebirdVariableAsTheDefaultInstance) {
  {
    testkit::ScopedEnv fb("FIREBIRD", "/srv/fb");
    ToolSearch where = SystemToolSearch();
    EXPECT_EQ(where.gbakInstance, (std::vector<std::string>{"/srv/fb/gbak", "/srv/fb/bin/gbak"}));
    EXPECT_EQ(where.gbakPatterns,
              (std::vector<std::string>{"/opt/firebird*/bin/gbak", "/usr/lib/*/firebird/*/bin/gbak", "/usr/bin/gbak"}));
    EXPECT_EQ(where.pgDumpPatterns,
              (std::vector<std::string>{"/usr/lib/postgresql/*/bin/pg_dump", "/usr/pgsql-*/bin/pg_dump"}));
  }
  testkit::ScopedEnv none("FIREBIRD", std::nullopt);
  EXPECT_TRUE(SystemToolSearch().gbakInstance.empty());
}

TEST(ToolDiscovery, FindsThisMachinesRealTools) {
  // The test machine has Debian's Firebird 3 utilities and PostgreSQL 15.
  testkit::ScopedEnv none("FIREBIRD", std::nullopt);
  std::string gbak = FindGbak();
  std::string pgDump = FindPgDump();
  EXPECT_TRUE(fs::is_regular_file(gbak)) << gbak;
  EXPECT_EQ(fs::path(gbak).filename(), "gbak");
  EXPECT_TRUE(fs::is_regular_file(pgDump)) << pgDump;
  EXPECT_EQ(fs::path(pgDump).filename(), "pg_dump");
}

}  // namespace
}  // namespace velmarin::platform
