#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/tools.h"
#include "testkit/testkit.h"

// The POSIX search places and how patterns behave on this file system.

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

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
