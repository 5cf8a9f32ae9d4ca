/*
 * Checks the search for gbak and pg_dump against temporary folder trees, so the results do not
 * depend on what the machine has installed. Each case lists what to create, FakeMachine builds it
 * under its own root, windowsLike points a ToolSearch into that root, and the path found is
 * compared with the expected one. The first test leaves the instance candidates empty and
 * exercises the patterns alone; the second fills them in and shows that they go first. The created
 * tools are placeholders and are not started.
 */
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
  // Each machine has its own temporary root, so one case's files cannot be found by the next.
  testkit::TempDir root;

  explicit FakeMachine(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      fs::path p = root.path() / e;
      // The slash is the only difference between a file and a folder:
      // "PF/PostgreSQL/16/bin/pg_dump/" makes a folder called pg_dump, which matches the pattern
      // but must not be returned.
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

// PF and PF86 play the two program folders. Each star stands for one version folder, and
// gbakInstance stays empty until a test fills it.
ToolSearch windowsLike(const FakeMachine& m) {
  return ToolSearch{
      .gbakInstance = {},
      .gbakPatterns = {m.at("PF/Firebird/Firebird_*/gbak"), m.at("PF/Firebird/Firebird_*/bin/gbak"),
                       m.at("PF86/Firebird/Firebird_*/gbak")},
      .pgDumpPatterns = {m.at("PF/PostgreSQL/*/bin/pg_dump"), m.at("PF86/PostgreSQL/*/bin/pg_dump")},
  };
}

TEST(ToolDiscovery, NewestMatchOverFakeInstallations) {
  // Candidates compare as text, not as version numbers: '9' sorts after '1', so 9.6 wins over 16.
  // In the same way Firebird_4_0/gbak wins over Firebird_4_0/bin/gbak, because 'g' sorts after
  // 'b'.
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
    // An empty expectation must stay empty: at("") would give the fake root's path instead of
    // "nothing found".
    EXPECT_EQ(FindGbak(where), c.gbak.empty() ? "" : m.at(c.gbak)) << c.name;
    EXPECT_EQ(FindPgDump(where), c.pgDump.empty() ? "" : m.at(c.pgDump)) << c.name;
  }
}

TEST(ToolDiscovery, DefaultInstanceComesBeforeThePatterns) {
  // A Firebird_5_0 installation is present in the first three cases, yet it wins only when the
  // instance folder holds no gbak. A folder called gbak does not count as the tool, so the last
  // case falls back to the patterns as well.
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

}  // namespace
}  // namespace velmarin::platform
