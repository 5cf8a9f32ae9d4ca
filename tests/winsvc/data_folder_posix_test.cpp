// The data folder handed to the users group with the POSIX tools: the group and its
// bits read back from the files themselves.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/testkit.h"
#include "winsvc/service.h"

namespace velmarin::winsvc {
namespace {

namespace fs = std::filesystem;

// Without setfacl on the machine, the folder and what it holds go to the group
// "users" with group write, and folders get the set-group-id bit.
TEST(LiberarUsuarios, LetsTheUsersGroupModifyTheFolder) {
  if (::getuid() != 0) GTEST_SKIP() << "changing a file's group to users needs root";
  testkit::TempDir dir;
  testkit::ScopedEnv programData("ProgramData", (dir / "pd").string());
  const fs::path folder = dir / "pasta";
  fs::create_directories(folder / "sub");
  testkit::writeFile(folder / "velmarin_backup.db", "x");
  ::chmod((folder / "velmarin_backup.db").c_str(), 0600);
  liberarUsuarios(folder);
  const group* users = ::getgrnam("users");
  ASSERT_NE(users, nullptr);
  struct Want {
    fs::path path;
    bool directory;
  };
  for (const Want& w : {Want{folder, true}, Want{folder / "sub", true}, Want{folder / "velmarin_backup.db", false}}) {
    struct stat st {};
    ASSERT_EQ(::stat(w.path.c_str(), &st), 0);
    if (fs::exists("/usr/bin/setfacl")) {
      EXPECT_EQ(st.st_mode & S_IRWXG, w.directory ? S_IRWXG : (S_IRGRP | S_IWGRP)) << w.path;
      continue;
    }
    EXPECT_EQ(st.st_gid, users->gr_gid) << w.path;
    EXPECT_EQ(st.st_mode & (S_IRGRP | S_IWGRP), S_IRGRP | S_IWGRP) << w.path;
    EXPECT_EQ((st.st_mode & S_ISGID) != 0, w.directory) << w.path;
  }
  EXPECT_FALSE(fs::exists(dir / "pd" / "VelmarinBackup" / "service.log"));
}

}  // namespace
}  // namespace velmarin::winsvc
