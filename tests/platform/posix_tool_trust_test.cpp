// What a privileged process agrees to start on POSIX: the walk over a made-up file system,
// then the real check on this machine's tools and on folders any user can write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "platform/posix/path_trust.h"
#include "platform/service_host.h"
#include "platform/tool_trust.h"
#include "platform/tools.h"
#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;
using posix::Entry;
using posix::PathVerdict;

// Owner 0 stands for root in every tree below. These two ids only have to differ from 0 and from
// each other; the walk is handed its own id as an argument, so they need not exist on the machine.
constexpr uid_t kSelf = 1000;
constexpr uid_t kOther = 1001;

Entry folder(uid_t owner, mode_t mode) { return {Entry::Kind::Folder, owner, mode, ""}; }
Entry file(uid_t owner, mode_t mode) { return {Entry::Kind::Other, owner, mode, ""}; }
// Owner 0 and mode 0777 are what Linux reports for a symbolic link. The walk must therefore not
// judge a link by its write bits: /usr/bin/pg_dump below carries 0777 and is still expected to be
// protected.
Entry link(std::string target) { return {Entry::Kind::Link, 0, 0777, std::move(target)}; }

// A file system as lstat would see it: a path missing from the map does not exist, and an
// entry with the owner (uid_t)-1 cannot be looked up (EACCES).
using Tree = std::map<std::string, Entry>;

// Debian's layout: root-owned folders, /tmp sticky and world-writable, pg_dump in /usr/bin
// a relative link to a wrapper.
Tree debian() {
  // The link target is relative to the folder that holds the link: from /usr/bin,
  // "../share/postgresql-common/pg_wrapper" leads to /usr/share/postgresql-common/pg_wrapper, so
  // that file and both of its folders have to be listed too.
  return {
      {"/", folder(0, 0755)},
      {"/usr", folder(0, 0755)},
      {"/usr/bin", folder(0, 0755)},
      {"/usr/bin/gbak", file(0, 0755)},
      {"/usr/bin/pg_dump", link("../share/postgresql-common/pg_wrapper")},
      {"/usr/share", folder(0, 0755)},
      {"/usr/share/postgresql-common", folder(0, 0755)},
      {"/usr/share/postgresql-common/pg_wrapper", file(0, 0755)},
      {"/tmp", folder(0, 01777)},
      {"/tmp/x", folder(kOther, 0755)},
      {"/tmp/x/gbak", file(kOther, 0755)},
      {"/home", folder(0, 0755)},
      {"/home/eu", folder(kSelf, 0755)},
      {"/home/eu/gbak", file(kSelf, 0755)},
      {"/home/outro", folder(kOther, 0755)},
      {"/home/outro/gbak", file(kOther, 0755)},
      {"/opt", folder(0, 0755)},
  };
}

// The tree is taken by value and the lookup refers to that copy, so the lookup is valid only while
// judgePath runs. Passing 0 as self judges the same tree for root.
PathVerdict judge(Tree tree, const std::string& path, uid_t self = kSelf) {
  return posix::judgePath(path, self, [&](const std::string& p) -> std::expected<Entry, int> {
    auto it = tree.find(p);
    if (it == tree.end()) return std::unexpected(ENOENT);
    if (it->second.owner == static_cast<uid_t>(-1)) return std::unexpected(EACCES);
    return it->second;
  });
}

// Only the owner and the write bits for group and others decide. Setuid and setgid (04755, 02755)
// change nothing, while the sticky bit does not excuse a world-writable 01777. Being the owner is
// not enough either: 0720 leaves the group write bit 020 set, so it fails for kSelf.
TEST(PathTrust, ProtectedMeansOwnedByRootOrSelfAndWritableByNobodyElse) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool protectedEntry;
  } cases[] = {
      {0, 0755, true},  {kSelf, 0700, true}, {0, 04755, true},  {0, 02755, true},     {kOther, 0755, false},
      {0, 0775, false}, {0, 0757, false},    {0, 01777, false}, {kSelf, 0720, false},
  };
  for (const Case& c : cases) {
    // The owner is printed before std::oct takes effect, so a failure shows a decimal id and an
    // octal mode.
    EXPECT_EQ(posix::isProtected(folder(c.owner, c.mode), kSelf), c.protectedEntry)
        << "owner " << c.owner << " mode " << std::oct << c.mode;
  }
}

TEST(PathTrust, WalksThePathAsTheKernelResolvesIt) {
  using K = PathVerdict::Kind;
  // A protected case needs neither of the last two fields. The error is compared in every case, so
  // the default 0 also demands that protected and unprotected verdicts carry no error.
  struct Case {
    std::string name;
    Tree tree;
    std::string path;
    K kind;
    std::string where = "";
    int error = 0;
  };
  // insert_or_assign is needed because some changes replace an entry debian() already has, such as
  // "/". A plain insert would keep the old entry and the case would test the unchanged tree.
  auto with = [](std::initializer_list<std::pair<const std::string, Entry>> changes) {
    Tree t = debian();
    for (const auto& [p, e] : changes) t.insert_or_assign(p, e);
    return t;
  };
  // The expected place is the first weak entry on the walk: /tmp/x/gbak reports /tmp, although
  // /tmp/x belongs to another user as well. A missing path is judged by the folders that do exist,
  // since they decide who could create it. With /opt/fb leading to /home/outro,
  // "/opt/fb/../eu/gbak" climbs to /home and ends at /home/eu/gbak; /home/outro is given to root
  // there because the walk passes through it. A loop reports the path it started from.
  const Case cases[] = {
      {"system tool", debian(), "/usr/bin/gbak", K::Protected},
      {"relative link into a protected folder", debian(), "/usr/bin/pg_dump", K::Protected},
      {"this user's own folder", debian(), "/home/eu/gbak", K::Protected},
      {"dot and dot-dot on the way", debian(), "/usr/./share/../bin//gbak", K::Protected},
      {"sticky world-writable folder", debian(), "/tmp/x/gbak", K::Unprotected, "/tmp"},
      {"another user's folder", debian(), "/home/outro/gbak", K::Unprotected, "/home/outro"},
      {"writable root", with({{"/", folder(0, 0777)}}), "/usr/bin/gbak", K::Unprotected, "/"},
      {"group-writable tool", with({{"/usr/bin/gbak", file(0, 0775)}}), "/usr/bin/gbak", K::Unprotected,
       "/usr/bin/gbak"},
      {"tool of another user in a protected folder", with({{"/usr/bin/gbak", file(kOther, 0755)}}), "/usr/bin/gbak",
       K::Unprotected, "/usr/bin/gbak"},
      {"world-writable parent of a protected folder",
       with({{"/opt/fb", folder(0, 0777)}, {"/opt/fb/bin", folder(0, 0755)}, {"/opt/fb/bin/gbak", file(0, 0755)}}),
       "/opt/fb/bin/gbak", K::Unprotected, "/opt/fb"},
      {"protected link to a tool in an open folder", with({{"/usr/bin/gbak", link("/tmp/x/gbak")}}), "/usr/bin/gbak",
       K::Unprotected, "/tmp"},
      {"link in an open folder to a protected tool", with({{"/tmp/x/gbak", link("/usr/bin/gbak")}}), "/tmp/x/gbak",
       K::Unprotected, "/tmp"},
      {"folder link leading through an open folder", with({{"/opt/fb", link("../home/outro")}}), "/opt/fb/gbak",
       K::Unprotected, "/home/outro"},
      {"dot-dot after a link climbs from where the link led",
       with({{"/opt/fb", link("/home/outro")}, {"/home/outro", folder(0, 0755)}}), "/opt/fb/../eu/gbak", K::Protected},
      {"nothing there, inside protected folders", debian(), "/usr/bin/sem/gbak", K::Protected},
      {"nothing there, below an open folder", debian(), "/tmp/x/sem/gbak", K::Unprotected, "/tmp"},
      {"link loop", with({{"/opt/a", link("b")}, {"/opt/b", link("a")}}), "/opt/a", K::Failed, "/opt/a", ELOOP},
      {"folder that cannot be read", with({{"/opt/fb", folder(static_cast<uid_t>(-1), 0)}}), "/opt/fb/gbak", K::Failed,
       "/opt/fb", EACCES},
  };
  for (const Case& c : cases) {
    const PathVerdict v = judge(c.tree, c.path);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    // A protected verdict has no weak point to name, so its place is left unchecked.
    if (c.kind != K::Protected) {
      EXPECT_EQ(v.where, c.where) << c.name;
    }
    EXPECT_EQ(v.error, c.error) << c.name;
  }
}

TEST(PathTrust, RootTrustsOnlyItsOwn) {
  // The same tree, judged for root: a user's own home is another user's to root.
  EXPECT_EQ(judge(debian(), "/home/eu/gbak", 0).kind, PathVerdict::Kind::Unprotected);
  EXPECT_EQ(judge(debian(), "/usr/bin/gbak", 0).kind, PathVerdict::Kind::Protected);
}

TEST(ToolTrust, TheDiscoveredToolsOfANormalInstallationPass) {
  // With FIREBIRD unset there is no default instance, and gbak has to come from the search
  // patterns.
  testkit::ScopedEnv none("FIREBIRD", std::nullopt);
  const std::string pgDump = FindPgDump();
  // /usr/bin/pg_dump is added by hand because the pg_dump patterns look only in versioned folders,
  // and this is the path where Debian places a link.
  for (const std::string& tool : {FindGbak(), pgDump, PsqlBeside(pgDump), std::string("/usr/bin/pg_dump")}) {
    ASSERT_FALSE(tool.empty()) << "the test machine has Debian's Firebird and PostgreSQL tools";
    const auto run = ToolToRun(tool, Rights::AboveUser);
    ASSERT_TRUE(run) << run.error().text();
    // The path comes back as it was given: a link is checked along its whole way but not replaced
    // by its target.
    EXPECT_EQ(*run, tool);
  }
}

TEST(ToolTrust, AToolInAFolderEveryoneCanWriteIsRefusedOnlyAboveTheUser) {
  testkit::TempDir dir;
  // This is 0777 without the sticky bit, so any user could swap the file inside, even though the
  // file itself is set to 0755 below.
  fs::permissions(dir.path(), fs::perms::all);
  const std::string gbak = (dir / "gbak").string();
  testkit::writeFile(gbak, "#!/bin/sh\n");
  fs::permissions(gbak, fs::perms(0755));

  const auto refused = ToolToRun(gbak, Rights::AboveUser);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrUntrustedTool));
  // The weak point is the open folder, or the system's temporary folder above it.
  EXPECT_TRUE(refused.error().text().starts_with("ferramenta não confiável: " + gbak +
                                                 " pode ser alterada por usuários comuns (por causa de "))
      << refused.error().text();
  EXPECT_TRUE(refused.error().text().ends_with(
      "); instale-a numa pasta protegida ou deixe o caminho em branco para que seja encontrada automaticamente"))
      << refused.error().text();

  // The same file in the same open folder passes here, so the refusal above depends on the rights
  // alone.
  const auto asUser = ToolToRun(gbak, Rights::User);
  ASSERT_TRUE(asUser);
  EXPECT_EQ(*asUser, gbak);
}

TEST(ToolTrust, ARelativePathIsTakenFromTheWorkingFolder) {
  const fs::path gbak = "/usr/bin/gbak";
  ASSERT_TRUE(fs::exists(gbak));
  const fs::path old = fs::current_path();
  fs::current_path("/usr/share");
  const auto run = ToolToRun("../bin/gbak", Rights::AboveUser);
  // The working folder belongs to the whole process. It is put back before the first assertion on
  // the result, because a failed ASSERT returns at once and would leave later tests in /usr/share.
  fs::current_path(old);
  ASSERT_TRUE(run) << run.error().text();
  // The result may still contain the dots: /usr/share/../bin/gbak normalizes to /usr/bin/gbak.
  EXPECT_EQ(fs::path(*run).lexically_normal(), gbak);
}

TEST(ToolTrust, TheRefusalNamesTheToolAloneWhenItIsTheWeakPoint) {
  // With the tool and the weak point equal, the text drops the "(por causa de ...)" part that the
  // open folder test expects.
  EXPECT_EQ(untrustedTool("C:\\gbak.exe", "C:\\gbak.exe").text(),
            "ferramenta não confiável: C:\\gbak.exe pode ser alterada por usuários comuns; instale-a numa pasta "
            "protegida ou deixe o caminho em branco para que seja encontrada automaticamente");
}

TEST(ToolTrust, AProcessRunningTheServiceChecksWhateverItsUser) {
  // This has to be asked before RunInConsole below, which marks the process as hosting the
  // service. Root is left out of the check.
  if (::geteuid() != 0) {
    EXPECT_EQ(ProcessRights(), Rights::User);
  }
  EXPECT_EQ(RunInConsole([](ControlQueue&, const StatusReporter&) { return 0u; }), 0u);
  // The mark outlasts the call: RunInConsole has already returned here, so whatever runs later in
  // this process also sees it.
  EXPECT_TRUE(HostingService());
  EXPECT_EQ(ProcessRights(), Rights::AboveUser);
}

}  // namespace
}  // namespace velmarin::platform
